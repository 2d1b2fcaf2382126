// The preview windows of the converter's tasks. They are windows of their own, not owned by the
// main window, so the main window comes in front of them when it is activated. They go beside the
// main window where the screen has room (right, else left), scaled to fit that room when the
// picture is larger, each new one a step down the room from the one before; where there is no room
// beside it, they go below its tool bar (or above it), never over it. Installed as the engine's
// preview-window maker for the life of this object. Main thread only.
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
  // AClientSize: the size of the picture area; the pictures are scaled to it.
  TPreviewForm(QSize AClientSize, std::function<void()> AOnClose);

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

// Where a preview window goes: its frame (title bar and borders as the window manager is expected
// to add them) and the picture area inside it.
struct TPreviewPlace {
  QRect Frame;
  QSize Client;
};

class TPreviewWindows : public QObject {
  Q_OBJECT

public:
  // AOwner: the main window, which the preview windows keep beside; AToolBar: the part of it they
  // never cover.
  TPreviewWindows(QWidget* AOwner, QWidget* AToolBar);
  // Destroys the preview windows that are left.
  ~TPreviewWindows() override;

  // The preview windows that exist, oldest first.
  QList<TPreviewForm*> Forms() const;

  // Where the Nth window (from 0) of the cascade goes for pictures of APicture's size, with the
  // main window's frame at AOwner (an empty rect when it is not shown) and its tool bar at
  // AToolBar, on a screen whose available area is AArea. The picture keeps its size, or is scaled
  // down (shape kept) to half the area at most and to the room it is given.
  static TPreviewPlace Place(int AN, QSize APicture, const QRect& AOwner, const QRect& AToolBar,
                             const QRect& AArea);

private:
  TPreviewForm* Make(int AWidth, int AHeight, std::function<void()> AOnClose);

  QWidget* FOwner;
  QWidget* FToolBar;
  QList<QPointer<TPreviewForm>> FForms;
  int FPlaced = 0;
};
