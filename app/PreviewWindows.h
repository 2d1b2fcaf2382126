// The preview windows of the converter's tasks: tool windows owned by the main window (above it,
// not above other programs), each new one placed down and to the right of the one before, scaled
// to fit half the screen at most and always with its title bar on the screen. Installed as the
// engine's preview-window maker for the life of this object. Main thread only.
#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>

class TPreviewForm : public QWidget {
  Q_OBJECT

public:
  // APictureWidth x APictureHeight: the size of the pictures it will show.
  TPreviewForm(int APictureWidth, int APictureHeight, std::function<void()> AOnClose,
               QWidget* AOwner);

  // Shows the picture scaled to the window.
  void ShowPicture(const QImage& APicture);
  // What the window shows.
  const QImage& Canvas() const { return FCanvas; }

protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;

private:
  QImage FCanvas;
  std::function<void()> FOnClose;
};

class TPreviewWindows : public QObject {
  Q_OBJECT

public:
  // AOwner: the main window, which owns the preview windows.
  explicit TPreviewWindows(QWidget* AOwner);
  ~TPreviewWindows() override;

  // The preview windows that exist, oldest first.
  QList<TPreviewForm*> Forms() const;

  // The window's client size for pictures of a size on a screen area: the picture's own size,
  // or smaller (aspect kept) to fit half the area's width and height.
  static QSize FittedSize(QSize APicture, const QRect& AArea);
  // Where the Nth window (from 0) of a frame size goes in the area: a cascade from the area's top
  // left (down and to the right) or, with AFromRight, from its top right (down and to the left),
  // starting over at the top when the next would leave the area.
  static QPoint CascadePosition(int AN, QSize AFrame, const QRect& AArea, bool AFromRight = false);

private:
  TPreviewForm* Make(int AWidth, int AHeight, std::function<void()> AOnClose);

  QWidget* FOwner;
  QList<QPointer<TPreviewForm>> FForms;
  int FPlaced = 0;
};
