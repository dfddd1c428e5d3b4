// Renders res/icons/marevo.svg and arrow_down.svg to the pixel files shipped
// beside them (and marevo.ico, the Windows program's icon). Run after changing a picture:
//   build/bin/mv-render-app-icon res/icons
#include <QFile>
#include <QGuiApplication>

#include <cstdio>

#include "app_icon_render.h"

// Renders marevo.svg at each app icon size into headerless raw pixel files, then packs a second
// set of renditions into marevo.ico, then writes the combo-box arrow PNGs. The first failed write
// prints its path and exits with 1, and a wrong argument count exits with 2. The raw files hold
// the image's 32-bit words in host byte order, so this build check ties them to little-endian.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the program reads the renditions as little-endian words");

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: mv-render-app-icon ICON_FOLDER\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  for (int size : mv::ui::kAppIconSizes) {
    const QString out = folder + QLatin1Char('/') + mv::ui::AppIconFileName(size);
    const QImage image = mv::tools::RenderAppIcon(folder + QStringLiteral("/marevo.svg"), size);
    QFile file(out);
    // Premultiplied ARGB32 rows of 4-byte pixels need no padding, so this is width × height × 4:
    // 4096 bytes at size 32.
    const auto bytes = qsizetype(image.sizeInBytes());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char*>(image.constBits()), bytes) != bytes) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
      return 1;
    }
  }
  QList<QImage> icoImages;
  for (int size : mv::tools::kIcoSizes)
    icoImages << mv::tools::RenderAppIcon(folder + QStringLiteral("/marevo.svg"), size);
  const QString icoPath = folder + QLatin1Char('/') + QLatin1String(mv::tools::kIcoFile);
  QFile ico(icoPath);
  const QByteArray icoBytes = mv::tools::MakeIco(icoImages);
  // A short write counts as a failure, as it does for the raw files.
  if (!ico.open(QIODevice::WriteOnly | QIODevice::Truncate) || ico.write(icoBytes) != icoBytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(icoPath));
    return 1;
  }
  for (const auto& arrow : mv::tools::kArrowRenditions) {
    const QString out = folder + QLatin1Char('/') + QLatin1String(arrow.file);
    const QImage image =
        mv::tools::RenderPicture(folder + QLatin1Char('/') + QLatin1String(mv::tools::kArrowPicture), arrow.size);
    if (!image.save(out, "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
      return 1;
    }
  }
  return 0;
}
