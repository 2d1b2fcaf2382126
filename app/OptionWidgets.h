// Small widgets of the output settings dialog: a track bar that shows a selected range, the
// fitted picture view and the window that shows a picture in actual size; and how large a window
// can be on a screen. Main thread only.
#pragma once

#include <QDialog>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QSlider>
#include <QWidget>

class QScrollArea;

// The size of a window whose contents want ANatural, on a screen area that must also hold the
// window's frame (AFrame: the width and height the frame adds): ANatural where it fits, else the
// room there is, the contents scrolling. A direction that scrolls takes a scroll bar's room
// (AScrollBar) from the other.
QSize FittedWindowSize(QSize ANatural, const QRect& AArea, QSize AFrame, int AScrollBar);

// The width and height the window manager's frame adds to a window: the window's own once it has
// been shown, else a guess of a title bar and borders.
QSize WindowFrameExtent(const QWidget& AWindow);

// A horizontal slider with tick marks above that paints a selection (clip start to clip end) in
// its groove; while disabled only the groove shows, not the handle.
class TSelRangeTrackBar : public QSlider {
  Q_OBJECT

public:
  explicit TSelRangeTrackBar(QWidget* AParent = nullptr);

  int SelStart() const { return FSelStart; }
  int SelEnd() const { return FSelEnd; }
  void SetSelStart(int AValue);
  void SetSelEnd(int AValue);

protected:
  void paintEvent(QPaintEvent* AEvent) override;

private:
  int FSelStart = 0;
  int FSelEnd = 0;
};

// Shows a picture scaled to fit and centred; sky blue where there is none.
class TPictureView : public QWidget {
  Q_OBJECT

public:
  static constexpr int ViewWidth = 220;
  static constexpr int ViewHeight = 145;

  explicit TPictureView(QWidget* AParent = nullptr);

  // Draws APicture over the whole view (fitted, margins sky blue); the view keeps its own copy.
  void ShowPicture(const QImage& APicture);
  void Clear();
  // What the view shows.
  const QImage& Canvas() const { return FCanvas; }

signals:
  void clicked();

protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;

private:
  QImage FCanvas;
};

// The current picture in actual size, modal; a click, Enter or Escape closes it. A picture larger
// than the screen scrolls.
class TActualSizeWindow : public QDialog {
  Q_OBJECT

public:
  TActualSizeWindow(const QImage& APicture, const QString& ACaption, QWidget* AParent);

  // What shows the picture.
  QScrollArea* View() const { return FView; }

protected:
  void mouseReleaseEvent(QMouseEvent* AEvent) override;

private:
  QScrollArea* FView;
};
