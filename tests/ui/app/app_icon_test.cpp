// The program's icon as shipped: one rendition of the picture per size, each
// as the picture renders now (a changed picture needs its renditions made
// again, see tools/app_icon).
#include <QFile>
#include <QGuiApplication>
#include <QResource>
#include <QTest>

#include "../tools/app_icon/app_icon_render.h"
#include "ui/window_util.h"

// The largest difference of one channel between two images of one size:
// equal up to the rounding of another toolkit version's anti-aliasing.
static int Worst(const QImage& shipped, const QImage& drawn) {
  int worst = 0;
  for (int y = 0; y < shipped.height(); ++y)
    for (int x = 0; x < shipped.width(); ++x) {
      const QRgb a = shipped.pixel(x, y), b = drawn.pixel(x, y);
      worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                        std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
    }
  return worst;
}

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
    const int worst = Worst(shipped, drawn);
    QVERIFY2(worst <= 16, qPrintable(QStringLiteral("a channel differs by %1").arg(worst)));
  }

  // The Windows program's icon: one PNG entry per size, in the order of the
  // directory, each the shipped rendition of its size.
  void icoHoldsTheRenditions() {
    QFile file(QStringLiteral(MV_RES_DIR "/icons/") + QLatin1String(mv::tools::kIcoFile));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray ico = file.readAll();
    auto u16 = [&ico](qsizetype at) { return int(uchar(ico[at])) | int(uchar(ico[at + 1])) << 8; };
    auto u32 = [&](qsizetype at) { return qsizetype(u16(at)) | qsizetype(u16(at + 2)) << 16; };
    QVERIFY(ico.size() >= 6);
    QCOMPARE(u16(2), 1);
    QCOMPARE(u16(4), int(mv::tools::kIcoSizes.size()));
    QVERIFY(ico.size() >= 6 + 16 * qsizetype(mv::tools::kIcoSizes.size()));
    for (std::size_t i = 0; i < mv::tools::kIcoSizes.size(); ++i) {
      const int size = mv::tools::kIcoSizes[i];
      const qsizetype entry = 6 + 16 * qsizetype(i);
      QCOMPARE(int(uchar(ico[entry])), size);
      const qsizetype length = u32(entry + 8), offset = u32(entry + 12);
      QVERIFY(offset + length <= ico.size());
      const QImage png = QImage::fromData(ico.mid(offset, length), "PNG")
                             .convertToFormat(QImage::Format_ARGB32_Premultiplied);
      QCOMPARE(png.size(), QSize(size, size));
      QResource rendition(QStringLiteral(":/icons/") + mv::ui::AppIconFileName(size));
      const QImage shipped(rendition.data(), size, size, size * 4, QImage::Format_ARGB32_Premultiplied);
      QVERIFY2(Worst(png, shipped) <= 2, qPrintable(QString::number(size)));
    }
  }

  // The combo boxes' arrow: each PNG as the picture renders at its size, and
  // the style sheet names the one-point file (the toolkit finds the @2x one).
  void arrowRenditionsMatchThePicture() {
    for (const auto& arrow : mv::tools::kArrowRenditions) {
      const QImage shipped = QImage(QStringLiteral(":/icons/") + QLatin1String(arrow.file))
                                 .convertToFormat(QImage::Format_ARGB32_Premultiplied);
      QCOMPARE(shipped.size(), arrow.size);
      const QImage drawn =
          mv::tools::RenderPicture(QStringLiteral(MV_RES_DIR "/icons/") + QLatin1String(mv::tools::kArrowPicture),
                                   arrow.size);
      QVERIFY2(Worst(shipped, drawn) <= 16, arrow.file);
    }
    QFile skin(QStringLiteral(MV_RES_DIR "/skin.sk"));
    QVERIFY(skin.open(QIODevice::ReadOnly));
    QVERIFY(skin.readAll().contains("url(:/icons/arrow_down.png)"));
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
