#include "linux/simple_window/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <functional>

namespace zelko {
namespace {

// Draws on a transparent square in a 100 x 100 coordinate space.
QPixmap Draw(int size, const std::function<void(QPainter&)>& paint) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 100.0, size / 100.0);
  paint(painter);
  painter.end();
  return QPixmap::fromImage(image);
}

void PaintApplication(QPainter& p) {
  // A clipboard board with a clip, and two linked rings on it.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(38, 99, 180));
  p.drawRoundedRect(QRectF(14, 12, 72, 84), 12, 12);
  p.setBrush(QColor(245, 247, 250));
  p.drawRoundedRect(QRectF(22, 22, 56, 66), 6, 6);
  p.setBrush(QColor(90, 96, 108));
  p.drawRoundedRect(QRectF(34, 4, 32, 18), 6, 6);
  QPen ring(QColor(230, 120, 30), 7);
  p.setPen(ring);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(29, 42, 24, 24));
  ring.setColor(QColor(38, 99, 180));
  p.setPen(ring);
  p.drawEllipse(QRectF(47, 42, 24, 24));
}

void PaintPadlock(QPainter& p) {
  QPen shackle(QColor(110, 116, 128), 10);
  shackle.setCapStyle(Qt::FlatCap);
  p.setPen(shackle);
  p.setBrush(Qt::NoBrush);
  QPainterPath arc;
  arc.moveTo(30, 48);
  arc.lineTo(30, 34);
  arc.arcTo(QRectF(30, 12, 40, 44), 180, -180);
  arc.lineTo(70, 48);
  p.drawPath(arc);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(222, 168, 40));
  p.drawRoundedRect(QRectF(18, 44, 64, 48), 8, 8);
  p.setBrush(QColor(90, 64, 10));
  p.drawEllipse(QRectF(44, 58, 12, 12));
  p.drawRect(QRectF(47, 66, 6, 14));
}

void PaintUpdateArrows(QPainter& p) {
  QColor green(34, 139, 34);
  QPen pen(green, 11);
  pen.setCapStyle(Qt::FlatCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  QRectF circle(18, 18, 64, 64);
  p.drawArc(circle, 100 * 16, 140 * 16);
  p.drawArc(circle, 280 * 16, 140 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(green);
  // Arrow heads at the ends of the two arcs, pointing along the turn.
  p.drawPolygon(QPolygonF({QPointF(56, 4), QPointF(56, 34), QPointF(76, 19)}));
  p.drawPolygon(QPolygonF({QPointF(44, 66), QPointF(44, 96), QPointF(24, 81)}));
}

void PaintWindowsLogo(QPainter& p) {
  p.setPen(Qt::NoPen);
  const QColor colours[] = {QColor(242, 80, 34), QColor(127, 186, 0), QColor(0, 164, 239),
                            QColor(255, 185, 0)};
  const QRectF squares[] = {{10, 10, 38, 38}, {52, 10, 38, 38}, {10, 52, 38, 38}, {52, 52, 38, 38}};
  for (int i = 0; i < 4; ++i) {
    p.setBrush(colours[i]);
    p.drawRect(squares[i]);
  }
}

void PaintMacLogo(QPainter& p) {
  // A round fruit with a leaf and a bite, in plain grey.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(120, 124, 132));
  QPainterPath fruit;
  fruit.addEllipse(QRectF(14, 28, 40, 64));
  fruit.addEllipse(QRectF(46, 28, 40, 64));
  fruit.addEllipse(QRectF(22, 30, 56, 60));
  QPainterPath bite;
  bite.addEllipse(QRectF(74, 44, 24, 26));
  p.drawPath(fruit.simplified().subtracted(bite));
  QPainterPath leaf;
  leaf.moveTo(50, 26);
  leaf.cubicTo(50, 12, 60, 4, 72, 4);
  leaf.cubicTo(72, 18, 62, 26, 50, 26);
  p.drawPath(leaf);
}

void PaintLinuxLogo(QPainter& p) {
  // A sitting penguin: dark body, white belly, yellow beak and feet.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(30, 30, 34));
  p.drawEllipse(QRectF(26, 6, 48, 46));
  p.drawEllipse(QRectF(18, 34, 64, 58));
  p.setBrush(QColor(250, 250, 250));
  p.drawEllipse(QRectF(32, 44, 36, 44));
  p.drawEllipse(QRectF(36, 18, 11, 13));
  p.drawEllipse(QRectF(53, 18, 11, 13));
  p.setBrush(QColor(30, 30, 34));
  p.drawEllipse(QRectF(40, 22, 5, 6));
  p.drawEllipse(QRectF(55, 22, 5, 6));
  p.setBrush(QColor(245, 180, 20));
  p.drawPolygon(QPolygonF({QPointF(42, 34), QPointF(58, 34), QPointF(50, 44)}));
  p.drawEllipse(QRectF(20, 84, 26, 12));
  p.drawEllipse(QRectF(54, 84, 26, 12));
}

}  // namespace

QIcon ApplicationIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(Draw(size, PaintApplication));
  return icon;
}
QPixmap PadlockImage(int size) { return Draw(size, PaintPadlock); }
QPixmap UpdateArrowsImage(int size) { return Draw(size, PaintUpdateArrows); }
QPixmap WindowsLogoImage(int size) { return Draw(size, PaintWindowsLogo); }
QPixmap MacLogoImage(int size) { return Draw(size, PaintMacLogo); }
QPixmap LinuxLogoImage(int size) { return Draw(size, PaintLinuxLogo); }

}  // namespace zelko
