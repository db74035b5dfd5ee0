// vantrel-icon-export DIR SIZE...: writes icon 152 as
// DIR/<size>x<size>/apps/vantrel-update-gui.png for each size, the layout of
// an icon theme. Whole multiples of the source keep its pixels sharp; other
// sizes are resampled smoothly.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QDir>
#include <QImage>
#include <QString>

#include "res/resources.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vantrel-icon-export DIR SIZE...\n");
    return 2;
  }
  const IconImage& icon = UpdateIcon();
  QImage source(icon.width, icon.height, QImage::Format_ARGB32);
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) source.setPixel(x, y, icon.Pixel(x, y));
  }
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size <= 0 || size > 1024) {
      std::fprintf(stderr, "vantrel-icon-export: bad size %s\n", argv[i]);
      return 2;
    }
    const bool sharp = size % icon.width == 0;
    const QImage image =
        size == icon.width
            ? source
            : source.scaled(size, size, Qt::IgnoreAspectRatio,
                            sharp ? Qt::FastTransformation : Qt::SmoothTransformation);
    const QString dir = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/%1x%1/apps").arg(size);
    const QString path = dir + QStringLiteral("/vantrel-update-gui.png");
    if (!QDir().mkpath(dir) || !image.save(path, "PNG")) {
      std::fprintf(stderr, "vantrel-icon-export: cannot write %s\n", path.toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}
