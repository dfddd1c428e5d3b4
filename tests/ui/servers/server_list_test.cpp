// The server list: the model built from a log-in answer, latency results in
// their rows, and the drawn control checked by its pixels, its header and
// its accessible table.
#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>

#include "net/account.h"
#include "servers/server_record.h"
#include "ui/server_list_control.h"
#include "ui/server_list_model.h"
#include "ui_test_support.h"

using mv::ui::CListCtrlEx;
using mv::ui::ServerListModel;
namespace servers = mv::servers;

namespace {

// Checks ServerListModel and the drawn CListCtrlEx. Entry builds one answer entry from named
// fields, and the model is filled from a log-in answer or entry by entry; OnPingResult then writes
// latency results into it. The control is shown and grabbed, so Near, Dark, Light, Count and
// Darkest can test the pixels inside rectangles taken from GetSubItemRect and BarArea. Other slots
// check the header's column widths and resize rules, the cells as seen through the accessibility
// table, and the column titles in each language, switched by replacing the ProgramFolder. Shoot
// saves screenshots only when MV_SCREENSHOT_DIR is set.
std::string Entry(const char* region, const char* name, const char* address, const char* availability,
                  const char* load, const char* capacity, const char* description = "") {
  return std::string("area,") + region + "|name," + name + "|ip," + address + "|desc," + description + "|use," +
         availability + "|load," + load + "|max," + capacity + "|udp,1194|tcp,443";
}

// Compares only red, green and blue, each within the tolerance; alpha is ignored.
bool Near(QColor a, QColor b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Thresholds for text strokes: dark is below 90 in every channel and light is above 200, so a mid
// grey matches neither.
bool Dark(QColor c) { return c.red() < 90 && c.green() < 90 && c.blue() < 90; }
bool Light(QColor c) { return c.red() > 200 && c.green() > 200 && c.blue() > 200; }

// The bar area of a load cell, as the control draws it.
QRect BarArea(const QRect& cellBounds) { return cellBounds.adjusted(2, 1, -2, -1).adjusted(3, 3, -3, -3); }

// Tallies from Count; one pixel can add to exact and to dark or light at once.
struct Counts {
  int dark = 0;
  int light = 0;
  int exact = 0;
};
// Walks the area inclusively, row by row. Exact is counted only when a valid colour is passed,
// with a tolerance of 2. For example, a 70 by 20 cell at the origin gives a bar area from x 5 to
// 64 and y 4 to 15, so 720 pixels are visited.
Counts Count(const QImage& image, const QRect& area, QColor exact = QColor()) {
  Counts c;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor p = image.pixelColor(x, y);
      if (Dark(p)) ++c.dark;
      if (Light(p)) ++c.light;
      if (exact.isValid() && Near(p, exact, 2)) ++c.exact;
    }
  }
  return c;
}

// The darkest pixel: the text's own colour where its strokes are solid.
QColor Darkest(const QImage& image, const QRect& area) {
  // Starts at white, so an area with nothing darker, or an empty one, returns white; on a tie the
  // first pixel met is kept.
  QColor best(255, 255, 255);
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor p = image.pixelColor(x, y);
      if (p.red() + p.green() + p.blue() < best.red() + best.green() + best.blue()) best = p;
    }
  return best;
}

}  // namespace

class ServerListTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { folder_ = std::make_unique<mv::test::ProgramFolder>("eng"); }
  void cleanup() { folder_.reset(); }

  void fillsFromTheAcceptedAnswer() {
    ServerListModel model;
    // Three entries follow the answer's prefix, each ended by ";", and the second has an empty
    // name.
    const std::string answer = "yes|abcdsrvtype,free|name,x_" + Entry("香港", "HK-01", "10.1.2.3", "1", "50", "200") +
                               ";" + Entry("日本", "", "10.1.2.4", "1", "1", "2") + ";" +
                               Entry("美国", "US-01", "10.1.2.5", "-1", "150", "100") + ";";
    // With true the answer is taken as accepted, and FillServerList returns a record.
    const auto record = model.FillServerList(mv::net::ReadAcceptedLoginAnswer(answer, true));
    QVERIFY(record.has_value());
    QCOMPARE(model.RowCount(), 2);  // no name: dropped; trailing ";": nothing
    QCOMPARE(model.Text(0, servers::kColName), std::string("HK-01"));
    // Load is shown against capacity: 50 of 200 gives 25 %.
    QCOMPARE(model.Text(0, servers::kColLoad), std::string("25 %"));
    // 150 of 100 gives 150 %, so the value is not capped at 100.
    QCOMPARE(model.Text(1, servers::kColLoad), std::string("150 %"));
    QCOMPARE(model.Text(1, servers::kColRegion), std::string("3"));
    QCOMPARE(model.AddressNumber(1), servers::AddressNumber("10.1.2.5"));
    // An availability of -1 marks the row as not in use through kNotInUseRole.
    QCOMPARE(model.data(model.index(1, 0), ServerListModel::kNotInUseRole).toBool(), true);
    // Addresses follow row order and leave out the dropped entry.
    QCOMPARE(model.Addresses(), (std::vector<std::string>{"10.1.2.3", "10.1.2.5"}));

    // Not accepted: the rows stay as they are.
    QVERIFY(!model.FillServerList(mv::net::ReadAcceptedLoginAnswer(answer, false)).has_value());
    QCOMPARE(model.RowCount(), 2);
    // A rebuild replaces every row.
    QVERIFY(model.FillServerList(mv::net::ReadAcceptedLoginAnswer("yes|abcd_" + Entry("x", "Z", "1.1.1.1", "1", "", ""), true)));
    QCOMPARE(model.RowCount(), 1);
    // Empty load and capacity show as 0 %.
    QCOMPARE(model.Text(0, servers::kColLoad), std::string("0 %"));
  }

  void latencyGoesToTheFirstMatchingRow() {
    ServerListModel model;
    // This row's address converts to number 0.
    QVERIFY(model.AddServerEntry(Entry("香港", "A", "0.0.0.0", "1", "1", "2")));
    QVERIFY(model.AddServerEntry(Entry("香港", "B", "10.0.0.7", "1", "1", "2")));
    QVERIFY(model.AddServerEntry(Entry("香港", "C", "10.0.0.7", "1", "1", "2")));
    // An entry with an empty name is refused and adds no row.
    QVERIFY(!model.AddServerEntry("area,x|name,|ip,1.2.3.4"));
    const auto address = servers::AddressNumber("10.0.0.7");
    // Rows 1 and 2 share this address; the result goes to the first of them, whose index is
    // returned.
    QCOMPARE(model.OnPingResult(21, address), 1);
    QCOMPARE(model.Text(1, servers::kColLatency), std::string("21ms"));
    QCOMPARE(model.Text(2, servers::kColLatency), std::string(""));
    // A later result for the same address overwrites that row, and -1 is written as Timeout.
    QCOMPARE(model.OnPingResult(-1, address), 1);
    QCOMPARE(model.Text(1, servers::kColLatency), std::string("Timeout"));
    // A row whose item data is 0 is never written, not even for address 0.
    QCOMPARE(model.OnPingResult(5, 0), -1);
    QCOMPARE(model.Text(0, servers::kColLatency), std::string(""));
    // An address in no row gives -1 and changes nothing.
    QCOMPARE(model.OnPingResult(5, servers::AddressNumber("10.9.9.9")), -1);
  }

  void drawsEveryKindOfRow() {
    ServerListModel model;
    QVERIFY(model.AddServerEntry(Entry("香港", "HK-01", "10.0.0.1", "1", "95", "100", "fast")));
    QVERIFY(model.AddServerEntry(Entry("日本", "JP-02", "10.0.0.2", "-1", "0", "100", "closed")));
    QVERIFY(model.AddServerEntry(Entry("美国", "US-03", "10.0.0.3", "1", "55", "100", "x")));
    model.OnPingResult(-1, servers::AddressNumber("10.0.0.2"));

    // A line edit shares the window so that focus can be moved off the list, showing how a
    // selected row is drawn without focus.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* other = new QLineEdit(&window);
    auto* list = new CListCtrlEx(&window);
    layout->addWidget(other);
    layout->addWidget(list);
    list->SetupServerColumns(&model);
    window.resize(520, 240);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    list->selectRow(2);
    window.activateWindow();
    other->setFocus();  // the list has no focus
    QVERIFY(!list->hasFocus());
    QCoreApplication::processEvents();
    // Grabs only the viewport, so cell rectangles from GetSubItemRect index the image directly.
    const QImage image = list->viewport()->grab().toImage();

    // 95 %: a red bar over 95 % of the cell, its text in the window colour.
    const QRect area95 = BarArea(list->GetSubItemRect(0, servers::kColLoad));
    // Expected red width: a 60 px bar area gives 60 * 95 / 100 = 57, so the last red pixel is at
    // left + 56.
    const int filled = area95.width() * 95 / 100;
    QVERIFY(Near(image.pixelColor(area95.left(), area95.top()), QColor(255, 0, 0)));
    QVERIFY(Near(image.pixelColor(area95.left() + filled - 1, area95.top()), QColor(255, 0, 0)));
    // The rightmost column of the area lies past the 95 % fill and stays white.
    QVERIFY(Near(image.pixelColor(area95.right(), area95.top()), QColor(255, 255, 255)));
    const Counts over95 = Count(image, area95);
    // No dark pixel appears over the bar, so the load text there is not in the dark text colour.
    QCOMPARE(over95.dark, 0);
    QVERIFY2(over95.light > 10, "no text in the window colour over the bar");

    // 0 %: all white, the text in the text colour.
    const QRect area0 = BarArea(list->GetSubItemRect(1, servers::kColLoad));
    QVERIFY(Near(image.pixelColor(area0.left(), area0.top()), QColor(255, 255, 255)));
    // Also counts pixels within 2 of pure green, and none are expected.
    const Counts over0 = Count(image, area0, QColor(0, 255, 0));
    QCOMPARE(over0.exact, 0);
    QVERIFY2(over0.dark > 10, "no text in the text colour");
    // The outline around the bar.
    QVERIFY(Near(image.pixelColor(area0.left() - 1, area0.center().y()), mv::ui::list_colors::kOutline));

    // "-1": name, description and latency grey, nothing darker.
    for (int c : {servers::kColName, servers::kColDescription, servers::kColLatency}) {
      const QRect cell = list->GetSubItemRect(1, c).adjusted(2, 1, -2, -1);
      // Column 0 holds the region icon at its left, so 22 px are skipped there to measure only the
      // text.
      const QColor darkest = Darkest(image, c == 0 ? cell.adjusted(22, 0, 0, 0) : cell);
      // A tolerance of 12 allows for antialiased strokes; even so, the darkest pixel must be the
      // not-in-use grey.
      QVERIFY2(Near(darkest, mv::ui::list_colors::kNotInUse, 12), qPrintable(QString("column %1 not grey").arg(c)));
    }
    // A normal row has dark text.
    QVERIFY(Count(image, list->GetSubItemRect(0, servers::kColDescription)).dark > 3);

    // 55 %: the blue step.
    const QRect area55 = BarArea(list->GetSubItemRect(2, servers::kColLoad));
    // For 55 %, the top-left pixel of the bar area is blue.
    QVERIFY(Near(image.pixelColor(area55.left(), area55.top()), QColor(0, 0, 255)));

    // The selected row is pink without focus.
    const QRect selectedCell = list->GetSubItemRect(2, servers::kColDescription);
    // Row 2 was selected earlier, so a pixel just inside the cell's right edge shows the selection
    // background.
    QVERIFY(Near(image.pixelColor(selectedCell.right() - 2, selectedCell.top() + 1),
                 mv::ui::list_colors::kSelectedBackground));
    // Row 0 is not selected, so the same spot in its column 1 stays white.
    QVERIFY(Near(image.pixelColor(list->GetSubItemRect(0, 1).right() - 2, list->GetSubItemRect(0, 1).top() + 1),
                 QColor(255, 255, 255)));

    // The region icon at the name cell's top-left.
    const QRect name0 = list->GetSubItemRect(0, 0).adjusted(2, 1, -2, -1);
    // A point 7 px in from the corner lies inside the icon and is not light.
    QVERIFY(!Light(image.pixelColor(name0.left() + 7, name0.top() + 7)));

    // Column 0 ends where column 1 begins.
    QCOMPARE(list->GetSubItemRect(0, 0).right() + 1 + (list->showGrid() ? 1 : 0), list->GetSubItemRect(0, 1).left());
    // Row 9 does not exist, so its rectangle is null.
    QVERIFY(list->GetSubItemRect(9, 0).isNull());

    if (qEnvironmentVariableIsSet("MV_SCREENSHOT_DIR")) Shoot(window, &model, list);
  }

  void emptyNameShowsNoIcon() {
    // A plain model holds only the region and an empty name, which is enough for the delegate.
    QStandardItemModel model(1, servers::kColumnCount);
    model.setItem(0, servers::kColRegion, new QStandardItem("3"));
    model.setItem(0, servers::kColName, new QStandardItem(""));
    mv::ui::ServerItemDelegate delegate;
    QImage image(120, 20, QImage::Format_RGB32);
    // The image starts black, so white in the checked area can come only from the delegate
    // painting the Base colour.
    image.fill(Qt::black);
    QStyleOptionViewItem option;
    option.rect = image.rect();
    option.palette.setColor(QPalette::Base, Qt::white);
    QPainter painter(&image);
    delegate.paint(&painter, option, model.index(0, 0));
    painter.end();
    // The 16 by 16 pixels from (2,1) to (17,16) are where an icon would go, and all of them must
    // stay white.
    for (int y = 1; y < 17; ++y)
      for (int x = 2; x < 18; ++x) QCOMPARE(image.pixelColor(x, y), QColor(Qt::white));
  }

  void fixedColumnsRefuseResizing() {
    ServerListModel model;
    QVERIFY(model.AddServerEntry(Entry("香港", "HK-01", "10.0.0.1", "1", "95", "100")));
    CListCtrlEx list;
    list.SetupServerColumns(&model);
    list.resize(520, 200);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    auto* header = list.horizontalHeader();
    // The initial widths are 120, 204, 58 and 70 px, 452 px in all for the four shown columns.
    QCOMPARE(header->sectionSize(0), 120);
    QCOMPARE(header->sectionSize(1), 204);
    QCOMPARE(header->sectionSize(2), 58);
    QCOMPARE(header->sectionSize(3), 70);
    // Every column from 4 up is fixed, hidden at width 0 and not resizable.
    for (int c = 4; c < servers::kColumnCount; ++c) {
      QVERIFY(list.IsFixedColumn(c));
      QCOMPARE(header->sectionSize(c), 0);
      QCOMPARE(header->sectionResizeMode(c), QHeaderView::Fixed);
    }
    QVERIFY(!list.IsFixedColumn(3));
    QCOMPARE(list.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(list.showGrid());
    QCOMPARE(list.selectionBehavior(), QAbstractItemView::SelectRows);

    // Six slots: one left after columns 4..8.
    QVERIFY(list.AddFixedColumn(1));
    // Column 1 took the last slot, so column 2 is refused.
    QVERIFY(!list.AddFixedColumn(2));
    QVERIFY(list.IsFixedColumn(1));

    auto divider = [&](int column) {
      // The divider is the last pixel of the section, at half the header's height, in viewport
      // coordinates.
      return QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) - 1, header->height() / 2);
    };
    // A press, two moves and a release on the header viewport make the header see a drag rather
    // than a click.
    auto drag = [&](int column, int dx) {
      const QPoint from = divider(column);
      QTest::mousePress(header->viewport(), Qt::LeftButton, {}, from);
      QTest::mouseMove(header->viewport(), from + QPoint(dx / 2, 0));
      QTest::mouseMove(header->viewport(), from + QPoint(dx, 0));
      QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, from + QPoint(dx, 0));
    };
    // A free column follows the drag, also the last shown one before the
    // hidden fixed columns.
    drag(0, 30);
    // 120 + 30 = 150.
    QCOMPARE(header->sectionSize(0), 150);
    // 70 + 20 = 90; the hidden fixed columns after it stay at 0.
    drag(3, 20);
    QCOMPARE(header->sectionSize(3), 90);
    for (int c = 4; c < servers::kColumnCount; ++c) QCOMPARE(header->sectionSize(c), 0);
    // A fixed one refuses the drag and the double click.
    drag(1, 40);
    // Column 1 was made fixed above, so the 40 px drag leaves it at 204.
    QCOMPARE(header->sectionSize(1), 204);
    QTest::mouseDClick(header->viewport(), Qt::LeftButton, {}, divider(1));
    QCOMPARE(header->sectionSize(1), 204);
    // A double click on a free divider fits the column to its contents.
    QTest::mouseDClick(header->viewport(), Qt::LeftButton, {}, divider(0));
    // Fitting to the short content makes column 0 narrower than the 150 it was dragged to.
    QVERIFY(header->sectionSize(0) < 150);
  }

  void cellsAreReadableThroughAccessibility() {
    ServerListModel model;
    QVERIFY(model.AddServerEntry(Entry("香港", "HK-01", "10.0.0.1", "1", "37", "100", "fast")));
    model.OnPingResult(21, servers::AddressNumber("10.0.0.1"));
    CListCtrlEx list;
    list.SetupServerColumns(&model);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    // Accessibility must be active for Qt to build the interfaces queried below.
    QAccessible::setActive(true);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&list);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::Table);
    QAccessibleTableInterface* table = iface->tableInterface();
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 1);
    auto cell = [&](int c) {
      QAccessibleInterface* ci = table->cellAt(0, c);
      return ci ? ci->text(QAccessible::Name) : QString("<none>");
    };
    QCOMPARE(cell(0), QString("HK-01"));
    QCOMPARE(cell(1), QString("fast"));
    // The latency column shows the 21 passed to OnPingResult as 21ms.
    QCOMPARE(cell(2), QString("21ms"));
    // 37 of 100 gives 37 %.
    QCOMPARE(cell(3), QString("37 %"));
    QCOMPARE(table->columnDescription(3), QString("Load"));
  }

  void titlesFollowTheLanguage() {
    ServerListModel model;
    CListCtrlEx list;
    list.SetupServerColumns(&model);
    QCOMPARE(model.headerData(2, Qt::Horizontal).toString(), QString("Ping"));
    folder_.reset();
    // A new program folder switches the language to cht, and ApplyColumnTitles then rewrites the
    // titles in the model.
    folder_ = std::make_unique<mv::test::ProgramFolder>("cht");
    list.ApplyColumnTitles();
    QCOMPARE(model.headerData(2, Qt::Horizontal).toString(), QString::fromUtf8("延遲"));
    // Without a translation the built-in title stands.
    mv::lang::SetLanguage("none");
    mv::lang::LoadStringTable();
    list.ApplyColumnTitles();
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QString::fromUtf8("名称"));
    QCOMPARE(model.headerData(3, Qt::Horizontal).toString(), QString::fromUtf8("负载"));
    // Column 5 is expected to have no title at all.
    QCOMPARE(model.headerData(5, Qt::Horizontal).toString(), QString());
  }

  // Screenshots in the three languages, for a person to look at.
  // A title wider than its column is cut off in the header ("Latenc").
  void titlesFitTheirColumnsInEveryLanguage() {
    // Each language gets a new program folder before its model and control are built.
    for (const char* language : {"chs", "cht", "eng"}) {
      folder_.reset();
      folder_ = std::make_unique<mv::test::ProgramFolder>(language);
      ServerListModel model;
      CListCtrlEx list;
      QFont font = list.font();
      // A fixed family list and point size make the measured widths comparable from one machine to
      // another.
      font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
      font.setPointSize(10);
      list.setFont(font);
      list.SetupServerColumns(&model);
      QHeaderView* header = list.horizontalHeader();
      for (int c = 0; c < 4; ++c) {
        const QString what = QStringLiteral("%1 column %2 \"%3\" needs %4 px, has %5")
                                 .arg(language)
                                 .arg(c)
                                 .arg(model.headerData(c, Qt::Horizontal).toString())
                                 .arg(header->sectionSizeHint(c))
                                 .arg(header->sectionSize(c));
        // The header's size hint is the width the title needs, and it must fit within the column
        // for each of the first four columns.
        QVERIFY2(header->sectionSizeHint(c) <= header->sectionSize(c), qPrintable(what));
      }
    }
  }

 private:
  void Shoot(QWidget& window, ServerListModel* model, CListCtrlEx* list) {
    const QString dir = qEnvironmentVariable("MV_SCREENSHOT_DIR");
    // mkpath creates the directory and any parents, and succeeds if it already exists.
    QDir().mkpath(dir);
    for (const char* code : {"chs", "cht", "eng"}) {
      mv::lang::SetLanguage(code);
      mv::lang::LoadStringTable();
      list->ApplyColumnTitles();
      // Writes a timeout and a 23ms result, so each shot shows both kinds of latency text.
      model->OnPingResult(-1, servers::AddressNumber("10.0.0.2"));
      model->OnPingResult(23, servers::AddressNumber("10.0.0.1"));
      QCoreApplication::processEvents();
      // Saves the whole window as server_list_<code>.png in that directory; the language is left
      // at eng afterwards.
      window.grab().save(QStringLiteral("%1/server_list_%2.png").arg(dir, code));
    }
  }

  std::unique_ptr<mv::test::ProgramFolder> folder_;
};

QTEST_MAIN(ServerListTest)
#include "server_list_test.moc"
