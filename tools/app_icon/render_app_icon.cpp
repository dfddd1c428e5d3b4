// Renders res/icons/marevo.svg to the PNG files shipped beside it. Run after
// changing the picture:  build/bin/mv-render-app-icon res/icons
#include <QGuiApplication>

#include <cstdio>

#include "app_icon_render.h"

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: mv-render-app-icon ICON_FOLDER\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  for (int size : mv::tools::kAppIconSizes) {
    const QString out = folder + QLatin1Char('/') + mv::tools::AppIconFileName(size);
    if (!mv::tools::RenderAppIcon(folder + QStringLiteral("/marevo.svg"), size).save(out)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
      return 1;
    }
  }
  return 0;
}
