#include "PreviewWindows.h"

#include "Previewer.h"
#include "QtBitmap.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace {

// Room for the title bar and frame that the window manager adds.
constexpr int FrameExtraWidth = 8;
constexpr int FrameExtraHeight = 32;
constexpr int CascadeStep = 32;

// What the engine holds: the window may go first, with its owner.
class TPreviewHandle : public TPreviewWindow {
public:
  explicit TPreviewHandle(TPreviewForm* AForm) : FForm(AForm) {}
  ~TPreviewHandle() override { delete FForm.data(); }
  void SetCaption(const std::string& ACaption) override {
    if (FForm)
      FForm->setWindowTitle(QString::fromStdString(ACaption));
  }
  void Draw(TBitmap& ABitmap) override {
    if (FForm)
      FForm->ShowPicture(BitmapAsImage(ABitmap));
  }

private:
  QPointer<TPreviewForm> FForm;
};

} // namespace

// TPreviewForm --------------------------------------------------------------------------------

TPreviewForm::TPreviewForm(int APictureWidth, int APictureHeight, std::function<void()> AOnClose,
                           QWidget* AOwner)
    : QWidget(AOwner,
              Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FOnClose(std::move(AOnClose)) {
  setObjectName(QStringLiteral("frmPreview"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  QScreen* screen =
      AOwner && AOwner->screen() ? AOwner->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  const QSize size = TPreviewWindows::FittedSize(
      QSize(std::max(1, APictureWidth), std::max(1, APictureHeight)), area);
  setFixedSize(size);
  FCanvas = QImage(size, QImage::Format_RGB32);
  FCanvas.fill(Qt::black);
}

void TPreviewForm::ShowPicture(const QImage& APicture) {
  {
    QPainter painter(&FCanvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(FCanvas.rect(), APicture);
  }
  update();
}

void TPreviewForm::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(0, 0, FCanvas);
}

void TPreviewForm::mousePressEvent(QMouseEvent* AEvent) {
  // The whole picture works as the title bar.
  if (AEvent->button() == Qt::LeftButton && windowHandle() && windowHandle()->startSystemMove())
    AEvent->accept();
  else
    QWidget::mousePressEvent(AEvent);
}

void TPreviewForm::closeEvent(QCloseEvent* AEvent) {
  // Hidden, not destroyed: the task's previewer refuses frames from now on and frees it later.
  if (FOnClose)
    FOnClose();
  hide();
  AEvent->ignore();
}

// TPreviewWindows -----------------------------------------------------------------------------

TPreviewWindows::TPreviewWindows(QWidget* AOwner) : QObject(AOwner), FOwner(AOwner) {
  SetPreviewWindowMaker([this](int AWidth, int AHeight, std::function<void()> AOnClose) {
    return std::unique_ptr<TPreviewWindow>(
        std::make_unique<TPreviewHandle>(Make(AWidth, AHeight, std::move(AOnClose))));
  });
}

TPreviewWindows::~TPreviewWindows() {
  SetPreviewWindowMaker(nullptr);
}

QList<TPreviewForm*> TPreviewWindows::Forms() const {
  QList<TPreviewForm*> forms;
  for (const QPointer<TPreviewForm>& form : FForms)
    if (form)
      forms << form.data();
  return forms;
}

QSize TPreviewWindows::FittedSize(QSize APicture, const QRect& AArea) {
  const QSize half(std::max(1, AArea.width() / 2), std::max(1, AArea.height() / 2));
  if (APicture.width() <= half.width() && APicture.height() <= half.height())
    return APicture;
  return APicture.scaled(half, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QPoint TPreviewWindows::CascadePosition(int AN, QSize AFrame, const QRect& AArea, bool AFromRight) {
  // How many steps fit before the window would leave the area; then the cascade starts over.
  const int across = (AArea.width() - AFrame.width()) / CascadeStep;
  const int down = (AArea.height() - AFrame.height()) / CascadeStep;
  const int steps = std::max(1, std::min(across, down) + 1);
  const int n = AN % steps;
  if (AFromRight)
    return QPoint(AArea.left() + std::max(0, AArea.width() - AFrame.width()) - n * CascadeStep,
                  AArea.top() + n * CascadeStep);
  return AArea.topLeft() + QPoint(n * CascadeStep, n * CascadeStep);
}

TPreviewForm* TPreviewWindows::Make(int AWidth, int AHeight, std::function<void()> AOnClose) {
  // Windows closed or gone make room at the start of the cascade.
  FForms.removeIf(
      [](const QPointer<TPreviewForm>& AForm) { return !AForm || !AForm->isVisible(); });
  if (FForms.isEmpty())
    FPlaced = 0;
  auto* form = new TPreviewForm(AWidth, AHeight, std::move(AOnClose), FOwner);
  QScreen* screen =
      FOwner && FOwner->screen() ? FOwner->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  const QSize frame = form->size() + QSize(FrameExtraWidth, FrameExtraHeight);
  // The position is the frame's: the title bar starts inside the area. The cascade starts on the
  // side where the main window leaves more room.
  const QRect owner = FOwner ? FOwner->frameGeometry() : QRect();
  const bool fromRight =
      owner.isValid() && area.right() - owner.right() > owner.left() - area.left();
  form->move(CascadePosition(FPlaced++, frame, area, fromRight));
  form->show();
  FForms << form;
  return form;
}
