#pragma once

#include <QFontMetrics>
#include <QRect>
#include <QWidget>
#include <cmath>

namespace zelko {

// Lays controls out in dialog units (a quarter of the average character width, an eighth of
// the line height), so the dialogs keep their proportions at every font size.
class DialogUnits {
 public:
  explicit DialogUnits(const QWidget& dialog) {
    QFontMetrics metrics(dialog.font());
    base_x_ = metrics.horizontalAdvance(
                  QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
              52.0;
    base_y_ = metrics.height();
  }
  QRect Rect(int x, int y, int w, int h) const { return {X(x), Y(y), X(w), Y(h)}; }
  QSize Size(int w, int h) const { return {X(w), Y(h)}; }
  int X(int units) const { return static_cast<int>(std::lround(units * base_x_ / 4.0)); }
  int Y(int units) const { return static_cast<int>(std::lround(units * base_y_ / 8.0)); }

 private:
  double base_x_ = 6;
  double base_y_ = 13;
};

}  // namespace zelko
