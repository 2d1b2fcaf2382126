// Small widgets of the output settings dialog: a track bar that shows a selected range, the
// fitted picture view and the window that shows a picture in actual size. Main thread only.
#pragma once

#include <QDialog>
#include <QImage>
#include <QSlider>
#include <QWidget>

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

// The current picture in actual size, modal; a click, Enter or Escape closes it.
class TActualSizeWindow : public QDialog {
  Q_OBJECT

public:
  TActualSizeWindow(const QImage& APicture, const QString& ACaption, QWidget* AParent);

protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;

private:
  QImage FPicture;
};
