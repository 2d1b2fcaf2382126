/*
 * Implements the output settings dialog's small widgets and the window-size helpers. The slider
 * and picture view keep their state in fields whose setters only store it and call update(), so
 * all drawing happens in paintEvent. The actual-size window puts the picture in a scroll area and
 * sizes itself with FittedWindowSize. It passes the screen's available area, the frame extent from
 * WindowFrameExtent and the thicker scroll bar, then centres itself on that area.
 */
#include "OptionWidgets.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QVBoxLayout>

#include <algorithm>

namespace {
const QColor SkyBlue(0xA6, 0xCA, 0xF0);
} // namespace

// TSelRangeTrackBar ---------------------------------------------------------------------------

TSelRangeTrackBar::TSelRangeTrackBar(QWidget* AParent) : QSlider(Qt::Horizontal, AParent) {
  setTickPosition(QSlider::TicksAbove);
}

void TSelRangeTrackBar::SetSelStart(int AValue) {
  FSelStart = AValue;
  update();
}

void TSelRangeTrackBar::SetSelEnd(int AValue) {
  FSelEnd = AValue;
  update();
}

void TSelRangeTrackBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionSlider option;
  initStyleOption(&option);
  // Only the tick marks come from the style here; the groove is painted by hand next, and the
  // handle last so it lies over the selection.
  option.subControls = QStyle::SC_SliderTickmarks;
  style()->drawComplexControl(QStyle::CC_Slider, &option, &painter, this);

  // A plain groove of our own: the style's may fill itself up to the handle, which would hide
  // the selection.
  const QRect groove =
      style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
  const QRect handle =
      style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  const int mid = groove.center().y();
  // A 7-pixel channel centred on the groove, from mid - 3 to mid + 3.
  const QRect channel(groove.left(), mid - 3, groove.width(), 7);
  painter.setPen(palette().color(QPalette::Mid));
  painter.setBrush(palette().color(QPalette::Base));
  // A pen adds one pixel right and below, so the rectangle is shrunk by one to stay inside the
  // channel.
  painter.drawRect(channel.adjusted(0, 0, -1, -1));

  // The selection: a band in the channel with a mark below each end.
  if (FSelEnd > FSelStart && maximum() > minimum()) {
    // Values map onto the path of the handle's centre. Example: a groove at 0 that is 200 wide
    // with a 20-wide handle maps minimum to x 10 and maximum to x 190.
    const int span = groove.width() - handle.width();
    const int offset = groove.left() + handle.width() / 2;
    auto x = [&](int AValue) {
      return offset + QStyle::sliderPositionFromValue(minimum(), maximum(), AValue, span);
    };
    // Ends outside the slider's range are clamped so the band never leaves the groove.
    const int left = x(std::max(FSelStart, minimum()));
    const int right = x(std::min(FSelEnd, maximum()));
    const QColor band =
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Highlight);
    painter.fillRect(
        QRect(left, channel.top() + 1, std::max(1, right - left), channel.height() - 2), band);
    painter.setPen(band.darker(130));
    painter.setBrush(band);
    const int below = channel.bottom() + 2;
    for (int at : {left, right}) {
      // An upward triangle 6 wide and 4 high whose tip sits 2 pixels below the channel.
      const QPoint mark[3] = {QPoint(at, below), QPoint(at - 3, below + 4),
                              QPoint(at + 3, below + 4)};
      painter.drawPolygon(mark, 3);
    }
  }

  if (isEnabled()) {
    option.subControls = QStyle::SC_SliderHandle;
    style()->drawComplexControl(QStyle::CC_Slider, &option, &painter, this);
  }
}

// TPictureView --------------------------------------------------------------------------------

TPictureView::TPictureView(QWidget* AParent)
    : QWidget(AParent), FCanvas(ViewWidth, ViewHeight, QImage::Format_RGB32) {
  setFixedSize(ViewWidth, ViewHeight);
  setCursor(Qt::PointingHandCursor);
  Clear();
}

void TPictureView::ShowPicture(const QImage& APicture) {
  // Filling first keeps the margins sky blue and hides the previous picture.
  FCanvas.fill(SkyBlue);
  if (!APicture.isNull() && APicture.width() > 0 && APicture.height() > 0) {
    QRect target;
    // Relatively taller than the view: full height, equal margins left and right.
    if (int64_t(APicture.height()) * ViewWidth > int64_t(ViewHeight) * APicture.width()) {
      const int width =
          static_cast<int>(int64_t(APicture.width()) * ViewHeight / APicture.height());
      target = QRect((ViewWidth - width) / 2, 0, width, ViewHeight);
    } else {
      // Example: 1920x1080 gives height 123 at y 11.
      const int height =
          static_cast<int>(int64_t(APicture.height()) * ViewWidth / APicture.width());
      target = QRect(0, (ViewHeight - height) / 2, ViewWidth, height);
    }
    QPainter painter(&FCanvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, APicture);
  }
  update();
}

void TPictureView::Clear() {
  FCanvas.fill(SkyBlue);
  update();
}

void TPictureView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(0, 0, FCanvas);
}

void TPictureView::mouseReleaseEvent(QMouseEvent* AEvent) {
  // Only a release inside the view counts, so pressing and dragging off cancels the click.
  if (AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint()))
    emit clicked();
}

// TActualSizeWindow ---------------------------------------------------------------------------

TActualSizeWindow::TActualSizeWindow(const QImage& APicture, const QString& ACaption,
                                     QWidget* AParent)
    : QDialog(AParent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setWindowTitle(ACaption);
  // The picture in a label, which leaves the clicks to the window.
  auto* picture = new QLabel;
  picture->setPixmap(QPixmap::fromImage(APicture));
  picture->setFixedSize(APicture.size());
  FView = new QScrollArea(this);
  FView->setFrameShape(QFrame::NoFrame);
  FView->setWidget(picture);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(FView);
  // Invisible default button: Enter closes the window as Escape does.
  auto* close = new QPushButton(this);
  // Zero size keeps it invisible while it still takes Enter as the default button.
  close->setGeometry(0, 0, 0, 0);
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  const QScreen* screen =
      AParent && AParent->screen() ? AParent->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(QPoint(), APicture.size());
  // Polishing first lets the scroll bars' size hints follow the style before they are measured.
  ensurePolished();
  const int bar = std::max(FView->verticalScrollBar()->sizeHint().width(),
                           FView->horizontalScrollBar()->sizeHint().height());
  setFixedSize(FittedWindowSize(APicture.size(), area, WindowFrameExtent(*this), bar));
  move(area.center() - rect().center());
}

void TActualSizeWindow::mouseReleaseEvent(QMouseEvent* AEvent) {
  if (AEvent->button() == Qt::LeftButton)
    accept();
}

// Window sizes -----------------------------------------------------------------------------------

QSize FittedWindowSize(QSize ANatural, const QRect& AArea, QSize AFrame, int AScrollBar) {
  // At least 1x1, so a frame larger than the area never yields an empty or negative size.
  const QSize room = (AArea.size() - AFrame).expandedTo(QSize(1, 1));
  QSize size = ANatural;
  bool across = false, down = false;
  // Twice: a scroll bar one way can make the other way scroll too.
  for (int pass = 0; pass < 2; ++pass) {
    if (!across && size.width() > room.width()) {
      across = true;
      size.rheight() += AScrollBar;
    }
    if (!down && size.height() > room.height()) {
      down = true;
      size.rwidth() += AScrollBar;
    }
  }
  return size.boundedTo(room);
}

QSize WindowFrameExtent(const QWidget& AWindow) {
  const QSize frame = AWindow.frameGeometry().size() - AWindow.size();
  // The real frame is known only once the native window exists; otherwise the fixed guess is used.
  if (AWindow.testAttribute(Qt::WA_WState_Created) && frame.width() > 0 && frame.height() > 0)
    return frame;
  return QSize(10, 40);
}
