/*
 * Draws the application's art with QPainter into new images: an icon, a banner and a corner
 * picture, all built around one emblem painter. It also gives the Qt application a fixed look made
 * of the Fusion style, a light palette with greyed disabled colours, a style sheet and a window
 * icon. The colour constants are shared by the painted art and the palette, while the style sheet
 * repeats the same reds as hex literals.
 */
#include "AppArt.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QStyleFactory>

#include <cmath>

namespace {

// The style sheet writes these values out as #9b1b30 and #5c0a18, so changing a constant does not
// change the style sheet.
const QColor AccentRed(0x9b, 0x1b, 0x30);
const QColor DeepRed(0x5c, 0x0a, 0x18);
const QColor Paper(0xfb, 0xf7, 0xf4);

// A film strip bent into a ring around a play arrow: the converter turns media round.
void PaintEmblem(QPainter& APainter, const QRectF& ABox) {
  // The shorter side keeps the emblem round in a box that is not square: a 200x100 box gives s =
  // 100 and a disc of radius 48 around (100, 50).
  const qreal s = std::min(ABox.width(), ABox.height());
  const QPointF c = ABox.center();
  APainter.setRenderHint(QPainter::Antialiasing);
  QRadialGradient disc(c, s / 2);
  disc.setColorAt(0, QColor(0xd2, 0x3a, 0x4c));
  disc.setColorAt(1, DeepRed);
  APainter.setPen(Qt::NoPen);
  APainter.setBrush(disc);
  // A radius of 0.48*s leaves a margin of 0.02*s between the disc and the box edge.
  APainter.drawEllipse(c, s * 0.48, s * 0.48);
  // Sprocket holes around the ring.
  APainter.setBrush(QColor(255, 255, 255, 200));
  const int holes = 10;
  for (int i = 0; i < holes; ++i) {
    // Ten holes, one every 36 degrees on a circle of radius 0.38*s, starting at the right. Because
    // y grows downward, they run clockwise on screen. Each hole is a 0.08*s square centred on its
    // point.
    const qreal a = 2 * M_PI * i / holes;
    const QPointF p(c.x() + std::cos(a) * s * 0.38, c.y() + std::sin(a) * s * 0.38);
    APainter.drawRoundedRect(QRectF(p.x() - s * 0.04, p.y() - s * 0.04, s * 0.08, s * 0.08),
                             s * 0.015, s * 0.015);
  }
  // The play arrow, slightly right of centre so it looks centred.
  QPainterPath arrow;
  // For s = 100 centred at (50, 50), the arrow points are (38, 32), (70, 50) and (38, 68).
  arrow.moveTo(c.x() - s * 0.12, c.y() - s * 0.18);
  arrow.lineTo(c.x() + s * 0.2, c.y());
  arrow.lineTo(c.x() - s * 0.12, c.y() + s * 0.18);
  arrow.closeSubpath();
  APainter.setBrush(Paper);
  APainter.drawPath(arrow);
}

} // namespace

QString AppTitle() {
  // Goes through translate with the "AppArt" context, so an installed translation can replace the
  // title; without one, the source text comes back.
  return QCoreApplication::translate("AppArt", "红环媒体转换器");
}

QImage AppIconImage(int ASize) {
  QImage image(ASize, ASize, QImage::Format_ARGB32_Premultiplied);
  // Transparent ground, so everything outside the disc stays see-through in the icon.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  PaintEmblem(painter, QRectF(0, 0, ASize, ASize));
  return image;
}

QImage BannerImage(int AWidth, int AHeight) {
  QImage image(AWidth, AHeight, QImage::Format_RGB32);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The gradient runs diagonally from the top-left corner to the bottom-right corner.
  QLinearGradient sky(0, 0, AWidth, AHeight);
  sky.setColorAt(0, DeepRed);
  sky.setColorAt(0.6, AccentRed);
  sky.setColorAt(1, QColor(0xe0, 0x6a, 0x4e));
  painter.fillRect(image.rect(), sky);
  // Soft waves: sound on the way through.
  for (int band = 0; band < 4; ++band) {
    QPainterPath wave;
    // The bands sit at 55, 67, 79 and 91 percent of the height and swing 6 percent either way. At
    // height 100, the last band reaches 97, still inside the image.
    const qreal base = AHeight * (0.55 + band * 0.12);
    wave.moveTo(0, base);
    // The wave is drawn in 8-pixel steps, with the phase shifted by the band number.
    for (int x = 0; x <= AWidth; x += 8)
      wave.lineTo(x, base + std::sin(x / 60.0 + band) * AHeight * 0.06);
    // The lower bands are drawn brighter: alpha 40, 55, 70 and 85.
    painter.setPen(QPen(QColor(255, 255, 255, 40 + band * 15), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(wave);
  }
  // A row of frames fading to the right: pictures on the way through.
  const qreal w = AHeight * 0.42, h = AHeight * 0.3;
  const qreal emblemLeft = AWidth - AHeight * 0.95;
  for (int i = 0; i < 6; ++i) {
    const QRectF frame(AWidth * 0.45 + i * (w + 10), AHeight * 0.14, w, h);
    // Frames stop 12 px short of the emblem. For a 600x100 banner, w = 42 and emblemLeft = 505,
    // and the rights fall at 312, 364, 416 and 468, then 520, which is past 493. So four frames
    // are drawn.
    if (frame.right() > emblemLeft - 12)
      break;
    painter.setPen(QPen(QColor(255, 255, 255, 180 - i * 25), 2));
    painter.setBrush(QColor(255, 255, 255, 30));
    painter.drawRoundedRect(frame, 4, 4);
  }
  // An 0.8*height square, 0.1*height from the top and 0.15*height from the right edge.
  PaintEmblem(painter,
              QRectF(AWidth - AHeight * 0.95, AHeight * 0.1, AHeight * 0.8, AHeight * 0.8));
  return image;
}

QImage CornerImage(int AWidth, int AHeight) {
  QImage image(AWidth, AHeight, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // Like the icon, but the box may be any shape; the emblem takes the shorter side and is centred
  // in it.
  PaintEmblem(painter, QRectF(0, 0, AWidth, AHeight));
  return image;
}

QString AllportsRedStyleSheet() {
  // Rules such as Panel1, Panel2, Label2, Label3 and pnlStatus match widgets by objectName, so
  // renaming a widget drops its styling.
  return QStringLiteral(R"(/* Allports Red */
QWidget#Panel2 { background: #5c0a18; }
QLabel#Label3 { color: #ffffff; font-size: 22px; font-weight: bold; background: transparent; }
QWidget#Panel1 { background: #f3e6e8; border-bottom: 1px solid #c9a0a7; }
QWidget#Panel1 QLabel, QWidget#Panel1 QCheckBox { color: #2a0a10; }
QPushButton { background: #9b1b30; color: #ffffff; border: 1px solid #5c0a18; border-radius: 3px;
  padding: 4px 7px; min-width: 40px; }
QPushButton:hover { background: #b32740; }
QPushButton:pressed { background: #5c0a18; }
QPushButton:disabled { background: #d9c3c7; color: #8a7075; border-color: #c9a0a7; }
QLineEdit { background: #ffffff; color: #1a1a1a; border: 1px solid #9b1b30; padding: 2px; }
QLineEdit:read-only { background: #f8f2f3; }
QLineEdit:disabled { background: #eee5e7; color: #a3939a; border-color: #d9c3c7; }
QTableWidget { background: #ffffff; color: #1a1a1a; gridline-color: #d9c3c7;
  selection-background-color: #9b1b30; selection-color: #ffffff; }
QHeaderView::section { background: #f3e6e8; color: #2a0a10; border: 0; border-right: 1px solid #c9a0a7;
  border-bottom: 1px solid #c9a0a7; padding: 2px 4px; }
QPlainTextEdit { background: #ffffff; color: #1a1a1a; border: 1px solid #c9a0a7; }
QPlainTextEdit:disabled { background: #eee5e7; color: #a3939a; }
/* Scroll bars: a light channel and a darker handle, which is what the eye takes for the part
   that moves (the plain style's handle is lighter than its channel). */
QScrollBar:vertical { background: #f1e4e7; width: 13px; margin: 0; border: none; }
QScrollBar:horizontal { background: #f1e4e7; height: 13px; margin: 0; border: none; }
QScrollBar::handle { background: #c07a86; border-radius: 4px; margin: 2px; }
QScrollBar::handle:vertical { min-height: 28px; }
QScrollBar::handle:horizontal { min-width: 28px; }
QScrollBar::handle:hover, QScrollBar::handle:pressed { background: #9b1b30; }
QScrollBar::handle:disabled { background: #e2d4d7; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QStatusBar, QWidget#pnlStatus { background: #f3e6e8; border-top: 1px solid #c9a0a7; }
QWidget#pnlStatus QLabel { color: #2a0a10; }
QLabel#Label2 { color: #5c0a18; }
QMenu { background: #ffffff; color: #1a1a1a; border: 1px solid #9b1b30; }
QMenu::item:selected { background: #9b1b30; color: #ffffff; }
QMenu::item:disabled { color: #a89397; }
QToolTip { background: #fff8e7; color: #1a1a1a; border: 1px solid #9b1b30; }
)");
}

void ApplyAllportsRedStyle(QApplication& AApp) {
  // Fusion draws its controls from the palette set below, so the palette takes effect here.
  AApp.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  // A fixed light palette: the window sets its own colours everywhere, so a dark desktop theme
  // cannot leave dark text on a dark ground.
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(0xfb, 0xf4, 0xf5));
  palette.setColor(QPalette::WindowText, QColor(0x2a, 0x0a, 0x10));
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::AlternateBase, QColor(0xf6, 0xec, 0xee));
  palette.setColor(QPalette::Text, QColor(0x1a, 0x1a, 0x1a));
  // Push buttons take their red from the style sheet; scroll bars and check boxes stay light.
  palette.setColor(QPalette::Button, QColor(0xf3, 0xe6, 0xe8));
  palette.setColor(QPalette::ButtonText, QColor(0x2a, 0x0a, 0x10));
  palette.setColor(QPalette::Highlight, AccentRed);
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::ToolTipBase, QColor(0xff, 0xf8, 0xe7));
  palette.setColor(QPalette::ToolTipText, QColor(0x1a, 0x1a, 0x1a));
  palette.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x70, 0x75));
  // Disabled controls look disabled: greyed text, and grounds, handles and fills that have lost
  // their colour.
  const QColor greyText(0xa3, 0x93, 0x9a);
  // The two-argument setColor calls above set every colour group. These calls then override only
  // the Disabled group, so they must come after them.
  palette.setColor(QPalette::Disabled, QPalette::Text, greyText);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, greyText);
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, greyText);
  palette.setColor(QPalette::Disabled, QPalette::Base, QColor(0xee, 0xe5, 0xe7));
  palette.setColor(QPalette::Disabled, QPalette::Button, QColor(0xea, 0xe2, 0xe4));
  palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0xcf, 0xc0, 0xc4));
  palette.setColor(QPalette::Disabled, QPalette::HighlightedText, QColor(0xf6, 0xf1, 0xf2));
  AApp.setPalette(palette);
  // Set after the palette: widgets matched by a rule take their colours from the sheet, and the
  // rest from the palette.
  AApp.setStyleSheet(AllportsRedStyleSheet());
  // The icon is painted once at 64 px.
  AApp.setWindowIcon(QIcon(QPixmap::fromImage(AppIconImage(64))));
}
