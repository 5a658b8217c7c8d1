#pragma once
// Icon service: the SVG icons of assets/icons, drawn with "currentColor" so
// that one file serves for every colour, tinted on demand and rendered at two
// or more real pixels per interface pixel so that thin curves stay sharp at
// fractional screen scales.

#include <QByteArray>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <optional>

#include "ui/style.h"

namespace veltra::ui {

namespace icons {

// Text of assets/icons/<name>.svg, or nothing when there is no such file.
// Read from disk once per name (absence included) for the life of the process.
std::optional<QByteArray> svg_source(const QString& name);
// Forgets what svg_source has read (used when the assets folder changes).
void forget_cached_sources();

// Drawing density: the primary screen's device pixel ratio rounded up, never
// below 2 (2 when there is no application or screen yet).
qreal densidad();

// A fully transparent pixmap of size x size interface pixels at densidad().
QPixmap lienzo(int size);

// The icon in `color` on a transparent lienzo(size); a missing icon gives the
// empty canvas.
QPixmap pixmap(const QString& name, const QString& color = TEXT, int size = 18);
QIcon icon(const QString& name, const QString& color = TEXT, int size = 18);
// A transparent label fixed at size x size showing pixmap(name, color, size).
QLabel* icon_label(const QString& name, const QString& color = TEXT, int size = 18, QWidget* parent = nullptr);

}  // namespace icons

// An icon on a soft circle in one of the TONES ("primary" for unknown tones).
class RoundIcon : public QLabel {
 public:
  explicit RoundIcon(const QString& name, const QString& tone = "primary", int size = 44, QWidget* parent = nullptr);
  // Draws `name` in the tone's colour at half the size on the tone's background.
  void set(const QString& name, const QString& tone = "primary");

  const QString& icon_name() const { return name_; }
  const QString& tone() const { return tone_; }

 private:
  int size_;
  QString name_;
  QString tone_;
};

}  // namespace veltra::ui
