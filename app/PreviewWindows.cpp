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
// The smallest picture area a room beside the main window is used for (a smaller picture keeps
// its own size); below it the windows go off the tool bar instead.
constexpr QSize MinimumClient(200, 150);
// The cascade starts level with the main window's top when that leaves this many steps down.
constexpr int LevelSteps = 4;

// The picture's size, or smaller (shape kept) to fit ABound.
QSize FitInto(QSize APicture, QSize ABound) {
  ABound = ABound.expandedTo(QSize(1, 1));
  if (APicture.width() <= ABound.width() && APicture.height() <= ABound.height())
    return APicture;
  return APicture.scaled(ABound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

// The part of AArea between the edges, or an empty rect when they leave nothing.
QRect Span(const QRect& AArea, int ALeft, int ATop, int ARight, int ABottom) {
  if (ARight < ALeft || ABottom < ATop)
    return QRect();
  return QRect(QPoint(ALeft, ATop), QPoint(ARight, ABottom)).intersected(AArea);
}

// A room for the preview windows and the corner their cascade starts from: the first window sits
// in that corner, each next one a step further down (up, from the bottom) and, while the room's
// width allows, a step away from the corner's side.
enum class TCorner { TopLeft, TopRight, BottomRight };

struct TRoom {
  QRect Rect;
  TCorner From = TCorner::TopLeft;
};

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

TPreviewForm::TPreviewForm(QSize AClientSize, std::function<void()> AOnClose)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint),
      FOnClose(std::move(AOnClose)) {
  setObjectName(QStringLiteral("frmPreview"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  // The conversion opens it; the user's window keeps the keyboard, and closing the main window
  // still ends the program.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_QuitOnClose, false);
  const QSize size = AClientSize.expandedTo(QSize(1, 1));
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

TPreviewWindows::TPreviewWindows(QWidget* AOwner, QWidget* AToolBar)
    : QObject(AOwner), FOwner(AOwner), FToolBar(AToolBar) {
  SetPreviewWindowMaker([this](int AWidth, int AHeight, std::function<void()> AOnClose) {
    return std::unique_ptr<TPreviewWindow>(
        std::make_unique<TPreviewHandle>(Make(AWidth, AHeight, std::move(AOnClose))));
  });
}

TPreviewWindows::~TPreviewWindows() {
  SetPreviewWindowMaker(nullptr);
  // No parent takes them down with the main window.
  for (const QPointer<TPreviewForm>& form : FForms)
    delete form.data();
}

QList<TPreviewForm*> TPreviewWindows::Forms() const {
  QList<TPreviewForm*> forms;
  for (const QPointer<TPreviewForm>& form : FForms)
    if (form)
      forms << form.data();
  return forms;
}

TPreviewPlace TPreviewWindows::Place(int AN, QSize APicture, const QRect& AOwner,
                                     const QRect& AToolBar, const QRect& AArea) {
  const QSize extra(FrameExtraWidth, FrameExtraHeight);
  const QSize largest =
      FitInto(APicture.expandedTo(QSize(1, 1)), QSize(AArea.width() / 2, AArea.height() / 2));
  const QSize least = largest.boundedTo(MinimumClient);
  auto holds = [&](const QRect& ARoom, QSize AClient) {
    return ARoom.width() - extra.width() >= AClient.width() &&
           ARoom.height() - extra.height() >= AClient.height();
  };
  auto fitted = [&](const QRect& ARoom) { return FitInto(largest, ARoom.size() - extra); };

  TRoom room{AArea, TCorner::TopLeft};
  bool beside = false;
  if (!AOwner.isEmpty()) {
    // Beside the main window, the area's whole height: its own size to the right or else to the
    // left; failing that, smaller on the side that keeps more of it (the right unless the left
    // keeps clearly more).
    const TRoom right{Span(AArea, AOwner.right() + 1, AArea.top(), AArea.right(), AArea.bottom()),
                      TCorner::TopLeft};
    const TRoom left{Span(AArea, AArea.left(), AArea.top(), AOwner.left() - 1, AArea.bottom()),
                     TCorner::TopRight};
    const TRoom& larger =
        fitted(left.Rect).width() * 9 > fitted(right.Rect).width() * 10 ? left : right;
    beside = true;
    if (holds(right.Rect, largest))
      room = right;
    else if (holds(left.Rect, largest))
      room = left;
    else if (holds(larger.Rect, least))
      room = larger;
    else
      beside = false;
    if (!beside) {
      // Over the main window, but off its tool bar: below it in the bottom-right corner, where the
      // log and the end of the list are, else above it.
      const QRect bar = AToolBar.isEmpty() ? AOwner : AToolBar;
      const TRoom below{Span(AArea, AArea.left(), bar.bottom() + 1, AArea.right(), AArea.bottom()),
                        TCorner::BottomRight};
      const TRoom above{Span(AArea, AArea.left(), AArea.top(), AArea.right(), bar.top() - 1),
                        TCorner::TopRight};
      if (holds(below.Rect, least))
        room = below;
      else if (holds(above.Rect, least))
        room = above;
      else if (!below.Rect.isEmpty() || !above.Rect.isEmpty())
        room = below.Rect.height() >= above.Rect.height() ? below : above;
    }
  }

  const QSize client = fitted(room.Rect);
  const QSize frame = client + extra;
  const int slackX = std::max(0, room.Rect.width() - frame.width());
  const int slackY = std::max(0, room.Rect.height() - frame.height());
  // Beside the window the cascade starts level with its top, when that leaves it a few steps.
  int start = 0;
  if (beside) {
    start = std::clamp(AOwner.top() - room.Rect.top(), 0, slackY);
    if ((slackY - start) / CascadeStep + 1 < LevelSteps)
      start = 0;
  }
  const int steps = (slackY - start) / CascadeStep + 1;
  const int k = std::max(0, AN) % steps;
  const int across = std::min(k * CascadeStep, slackX);
  const int down = start + k * CascadeStep;
  QPoint at;
  switch (room.From) {
  case TCorner::TopLeft:
    at = QPoint(room.Rect.left() + across, room.Rect.top() + down);
    break;
  case TCorner::TopRight:
    at = QPoint(room.Rect.right() + 1 - frame.width() - across, room.Rect.top() + down);
    break;
  case TCorner::BottomRight:
    at = QPoint(room.Rect.right() + 1 - frame.width() - across,
                room.Rect.bottom() + 1 - frame.height() - down);
    break;
  }
  // The title bar on the screen, whatever else does not fit.
  at.setX(std::max(at.x(), AArea.left()));
  at.setY(std::max(at.y(), AArea.top()));
  return {QRect(at, frame), client};
}

TPreviewForm* TPreviewWindows::Make(int AWidth, int AHeight, std::function<void()> AOnClose) {
  // Windows closed or gone make room at the start of the cascade.
  FForms.removeIf(
      [](const QPointer<TPreviewForm>& AForm) { return !AForm || !AForm->isVisible(); });
  if (FForms.isEmpty())
    FPlaced = 0;
  QScreen* screen =
      FOwner && FOwner->screen() ? FOwner->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  const bool shown = FOwner && FOwner->isVisible() && !FOwner->isMinimized();
  const QRect owner = shown ? FOwner->frameGeometry() : QRect();
  const QRect toolBar = shown && FToolBar && FToolBar->isVisible()
                            ? QRect(FToolBar->mapToGlobal(QPoint(0, 0)), FToolBar->size())
                            : QRect();
  const TPreviewPlace place = Place(FPlaced++, QSize(AWidth, AHeight), owner, toolBar, area);
  auto* form = new TPreviewForm(place.Client, std::move(AOnClose));
  if (screen)
    form->setScreen(screen);
  // The position is the frame's.
  form->move(place.Frame.topLeft());
  form->show();
  FForms << form;
  return form;
}
