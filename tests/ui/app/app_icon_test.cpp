// The program's icon as shipped: one rendition of the picture per size, each
// as the picture renders now (a changed picture needs its renditions made
// again, see tools/app_icon).
#include <QGuiApplication>
#include <QResource>
#include <QTest>

#include "../tools/app_icon/app_icon_render.h"
#include "ui/window_util.h"

class AppIconTest : public QObject {
  Q_OBJECT

 private slots:
  void everySizeIsShipped() {
    QList<QSize> expected;
    for (int size : mv::ui::kAppIconSizes) expected << QSize(size, size);
    QCOMPARE(mv::ui::AppIcon().availableSizes(), expected);
  }

  void renditionsMatchThePicture_data() {
    QTest::addColumn<int>("size");
    for (int size : mv::ui::kAppIconSizes) QTest::addRow("%d", size) << size;
  }
  void renditionsMatchThePicture() {
    QFETCH(int, size);
    QResource rendition(QStringLiteral(":/icons/") + mv::ui::AppIconFileName(size));
    QCOMPARE(rendition.compressionAlgorithm(), QResource::NoCompression);
    QCOMPARE(rendition.size(), qint64(size) * size * 4);
    const QImage shipped(rendition.data(), size, size, size * 4, QImage::Format_ARGB32_Premultiplied);
    const QImage drawn = mv::tools::RenderAppIcon(QStringLiteral(MV_RES_DIR "/icons/marevo.svg"), size);
    QCOMPARE(shipped.size(), QSize(size, size));
    // Equal up to the rounding of another toolkit version's anti-aliasing.
    int worst = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const QRgb a = shipped.pixel(x, y), b = drawn.pixel(x, y);
        worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
      }
    QVERIFY2(worst <= 16, qPrintable(QStringLiteral("a channel differs by %1").arg(worst)));
  }

  // The log-in banner takes the rendition of its own size, unscaled.
  void bannerSizesAreExact() {
    for (qreal ratio : {1.0, 2.0}) {
      const QPixmap p = mv::ui::AppIcon().pixmap(QSize(44, 44), ratio);
      QCOMPARE(p.size(), QSize(44, 44) * ratio);
      QImage got = p.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
      got.setDevicePixelRatio(1);
      const int side = int(44 * ratio);
      QResource rendition(QStringLiteral(":/icons/") + mv::ui::AppIconFileName(side));
      QCOMPARE(got, QImage(rendition.data(), side, side, side * 4, QImage::Format_ARGB32_Premultiplied));
    }
  }
};

QTEST_MAIN(AppIconTest)
#include "app_icon_test.moc"
