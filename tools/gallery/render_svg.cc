// Renders an SVG file (or a part of it) into a square or sized PNG with Qt's
// renderer, transparent around the drawing.
//   veltra-render-svg IN.svg OUT.png WIDTH HEIGHT [X Y W H]
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 5 && argc != 9) {
    std::fprintf(stderr, "usage: veltra-render-svg IN.svg OUT.png WIDTH HEIGHT [X Y W H]\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid()) {
    std::fprintf(stderr, "not a valid SVG: %s\n", argv[1]);
    return 1;
  }
  if (argc == 9)
    renderer.setViewBox(QRectF(std::atof(argv[5]), std::atof(argv[6]), std::atof(argv[7]), std::atof(argv[8])));
  QImage image(std::atoi(argv[3]), std::atoi(argv[4]), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  painter.end();
  return image.save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
}
