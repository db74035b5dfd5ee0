// vantrel-icon-export DIR SVG SIZE...: writes the icon as
// DIR/<size>x<size>/apps/vantrel-update-gui.png for each size, the layout of
// an icon theme. Up to the 32 px image of icon 152 the sizes come from that
// image (itself, or resampled smoothly); larger ones are rendered from the
// scalable source SVG, drawn for large sizes, so that they are not blocky
// upscales of 32 px.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include "res/resources.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vantrel-icon-export DIR SVG SIZE...\n");
    return 2;
  }
  const IconImage& icon = UpdateIcon();
  QImage source(icon.width, icon.height, QImage::Format_ARGB32);
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) source.setPixel(x, y, icon.Pixel(x, y));
  }
  QSvgRenderer scalable(QString::fromLocal8Bit(argv[2]));
  if (!scalable.isValid()) {
    std::fprintf(stderr, "vantrel-icon-export: cannot read %s as SVG\n", argv[2]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size <= 0 || size > 1024) {
      std::fprintf(stderr, "vantrel-icon-export: bad size %s\n", argv[i]);
      return 2;
    }
    QImage image;
    if (size == icon.width) {
      image = source;
    } else if (size < icon.width) {
      image = source.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } else {
      image = QImage(size, size, QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      scalable.render(&painter, QRectF(0, 0, size, size));
      painter.end();
      image = image.convertToFormat(QImage::Format_ARGB32);
    }
    const QString dir = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/%1x%1/apps").arg(size);
    const QString path = dir + QStringLiteral("/vantrel-update-gui.png");
    if (!QDir().mkpath(dir) || !image.save(path, "PNG")) {
      std::fprintf(stderr, "vantrel-icon-export: cannot write %s\n", path.toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}
