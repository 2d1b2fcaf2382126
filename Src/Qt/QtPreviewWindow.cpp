/*
 * Provides a Qt raster window that serves as the previewer's TPreviewWindow. Draw paints each
 * frame into an off-screen canvas and asks for a repaint, and paintEvent then copies the canvas to
 * the screen. Closing runs the owner's callback and only hides the window.
 * InstallQtPreviewWindowMaker registers a factory that builds these windows.
 */
#include "QtPreviewWindow.h"

#include "QtBitmap.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

TPreviewerForm::TPreviewerForm(int AWidth, int AHeight, std::function<void()> AOnClose)
    : FCanvas(AWidth, AHeight, QImage::Format_RGB32), FOnClose(std::move(AOnClose)) {
  // Only a close button; stays above the application's windows.
  setFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
           Qt::WindowCloseButtonHint);
  // Black until the first frame arrives; a frame smaller than the canvas leaves the rest of it as
  // it was.
  FCanvas.fill(Qt::black);
  resize(AWidth, AHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // Centres the window in the free area: in an 800x600 area at the origin, a 320x240 window goes
    // to (240, 180).
    setPosition(area.center() - QPoint(AWidth / 2, AHeight / 2));
  }
  show();
}

void TPreviewerForm::SetCaption(const std::string& ACaption) {
  setTitle(QString::fromStdString(ACaption));
}

void TPreviewerForm::Draw(TBitmap& ABitmap) {
  {
    QPainter painter(&FCanvas);
    // The painter ends with this scope, so the canvas is finished before the repaint is requested.
    painter.drawImage(0, 0, BitmapAsImage(ABitmap));
  }
  update();
}

void TPreviewerForm::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(0, 0, FCanvas);
}

void TPreviewerForm::mousePressEvent(QMouseEvent* AEvent) {
  // The whole picture works as the title bar.
  if (AEvent->button() == Qt::LeftButton && startSystemMove())
    AEvent->accept();
  else
    QRasterWindow::mousePressEvent(AEvent);
}

bool TPreviewerForm::event(QEvent* AEvent) {
  if (AEvent->type() == QEvent::Close) {
    // Hidden, not destroyed: the previewer refuses frames from now on and frees it later.
    if (FOnClose)
      FOnClose();
    hide();
    AEvent->accept();
    return true;
  }
  return QRasterWindow::event(AEvent);
}

void InstallQtPreviewWindowMaker() {
  // The form is handed back as an owning pointer to its TPreviewWindow base.
  SetPreviewWindowMaker([](int AWidth, int AHeight, std::function<void()> AOnClose) {
    return std::unique_ptr<TPreviewWindow>(
        std::make_unique<TPreviewerForm>(AWidth, AHeight, std::move(AOnClose)));
  });
}

void UninstallQtPreviewWindowMaker() {
  SetPreviewWindowMaker(nullptr);
}
