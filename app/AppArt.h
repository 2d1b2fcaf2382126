// The application's own look: its title, the pictures it paints for itself and the "Allports Red"
// style. The pictures are drawn on QImage, so any thread may ask for them.
#pragma once

#include <QImage>
#include <QString>

class QApplication;

// The caption of the main window and of every message box.
QString AppTitle();

// A square picture of the application's icon.
QImage AppIconImage(int ASize);
// The banner behind the top caption.
QImage BannerImage(int AWidth, int AHeight);
// The small decoration at the lower right.
QImage CornerImage(int AWidth, int AHeight);

// Fusion with a deep-red palette and the style sheet named "Allports Red"; readable on light and
// dark desktops alike because it sets every colour it uses.
void ApplyAllportsRedStyle(QApplication& AApp);
QString AllportsRedStyleSheet();
