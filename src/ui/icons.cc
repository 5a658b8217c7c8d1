/*
 * Turns named SVG files into tinted pixmaps. The untinted source text sits in a cache guarded by a
 * mutex; each request puts the colour into a copy of it and renders that on a dense transparent
 * canvas. RoundIcon takes the same path and adds a circular background through its style sheet.
 */
#include "ui/icons.h"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>
#include <cmath>
#include <map>
#include <mutex>

namespace veltra::ui {
namespace icons {

namespace {
std::mutex cache_mutex;
// A missing file is kept as an empty optional, so one added later is seen after
// forget_cached_sources and not before.
std::map<QString, std::optional<QByteArray>> cache;
}  // namespace

std::optional<QByteArray> svg_source(const QString& name) {
  std::lock_guard lock(cache_mutex);
  auto found = cache.find(name);
  if (found != cache.end()) return found->second;
  std::optional<QByteArray> text;
  QFile file(QString::fromStdString((assets_root() / "icons").string()) + "/" + name + ".svg");
  if (file.open(QIODevice::ReadOnly)) text = file.readAll();
  cache.emplace(name, text);
  return text;
}

void forget_cached_sources() {
  std::lock_guard lock(cache_mutex);
  cache.clear();
}

qreal densidad() {
  qreal ratio = 1.0;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) ratio = screen->devicePixelRatio();
  }
  return std::max<qreal>(2.0, std::ceil(ratio));
}

QPixmap lienzo(int size) {
  qreal density = densidad();
  // With size 18 and a screen ratio of 1.25, the density is 2 and the canvas 36 x 36 real pixels.
  int real = static_cast<int>(std::lround(size * density));
  QPixmap canvas(real, real);
  // Lets pixmap() paint in interface units, from 0 to size, whatever the density.
  canvas.setDevicePixelRatio(density);
  canvas.fill(Qt::transparent);
  return canvas;
}

QPixmap pixmap(const QString& name, const QString& color, int size) {
  QPixmap canvas = lienzo(size);
  std::optional<QByteArray> source = svg_source(name);
  if (!source) return canvas;
  QByteArray tinted = *source;
  tinted.replace("currentColor", color.toUtf8());
  QSvgRenderer renderer(tinted);
  QPainter painter(&canvas);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 0, size, size));
  return canvas;
}

QIcon icon(const QString& name, const QString& color, int size) { return QIcon(pixmap(name, color, size)); }

QLabel* icon_label(const QString& name, const QString& color, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(pixmap(name, color, size));
  label->setFixedSize(size, size);
  label->setStyleSheet("background: transparent;");
  return label;
}

}  // namespace icons

RoundIcon::RoundIcon(const QString& name, const QString& tone, int size, QWidget* parent)
    : QLabel(parent), size_(size) {
  setFixedSize(size, size);
  setAlignment(Qt::AlignCenter);
  set(name, tone);
}

void RoundIcon::set(const QString& name, const QString& tone) {
  name_ = name;
  // tone_ keeps the fallback, so tone() reports what is drawn.
  tone_ = find_tone(tone) ? tone : QStringLiteral("primary");
  Tone colours = tone_or(tone_, "primary");
  setPixmap(icons::pixmap(name, colours.fg, size_ / 2));
  // Half the size as radius makes a circle: at 44, the radius and the icon are both 22.
  setStyleSheet(QStringLiteral("background-color: %1; border-radius: %2px;").arg(colours.bg).arg(size_ / 2));
}

}  // namespace veltra::ui
