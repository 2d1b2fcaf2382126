// The preview window of the engine's tasks, made with Qt: a small tool window that stays on top,
// shows the frames being encoded and is moved by dragging the picture.
#pragma once

#include "Previewer.h"

#include <QRasterWindow>

// Call in the main thread once the QGuiApplication exists; uninstall before it is destroyed.
// Without it, tasks get no preview window.
void InstallQtPreviewWindowMaker();
void UninstallQtPreviewWindowMaker();

class TPreviewerForm : public QRasterWindow, public TPreviewWindow {
public:
  TPreviewerForm(int AWidth, int AHeight, std::function<void()> AOnClose);

  void SetCaption(const std::string& ACaption) override;
  void Draw(TBitmap& ABitmap) override;
  // What the window shows.
  const QImage& Canvas() const { return FCanvas; }

protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  bool event(QEvent* AEvent) override;

private:
  QImage FCanvas; // what the window shows: frames drawn over one another at the top left
  std::function<void()> FOnClose;
};
