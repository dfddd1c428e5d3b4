/*
 * Draws and sets up the server table. ServerItemDelegate paints columns 0 to 3 itself: it reads
 * each row's availability and region code from hidden sibling columns of the same model row, and
 * turns load text such as "37%" back into a number to size and colour a bar. CListCtrlEx is the
 * table view that installs this delegate. SetupServerColumns stores the model, pushes the titles
 * into it through ApplyColumnTitles, and then sizes, hides and fixes the header sections.
 * ApplyColumnTitles does nothing until a model has been given this way.
 */
#include "ui/server_list_control.h"

#include <QHeaderView>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

#include "app/language.h"
#include "app/settings.h"
#include "servers/server_record.h"
#include "ui/server_list_model.h"

namespace mv::ui {
namespace {

// One shown column: its translation key, the title used when the translation is empty, and its
// starting width in pixels.
struct ColumnSetup {
  const char* key;
  const char* builtIn;
  int width;
};
// Indexed by column number 0 to 3; SetupServerColumns and ApplyColumnTitles both loop over exactly
// these four entries.
constexpr ColumnSetup kShownColumns[] = {
    {"str_list_title_0", "名称", 120},
    {"str_list_title_1", "说明", 204},
    {"str_list_title_2", "延时", 58},
    {"str_list_title_3", "负载", 70},
};

// Left-aligned, vertically centred and on one line: the flags for every plain cell. PaintLoad
// centres its text instead.
constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;

}  // namespace

// Upper bounds are inclusive, so 20 gives the first colour and 21 the second. Anything above 90,
// including loads over 100, gets the last colour, and negative loads get the first.
QColor LoadStepColor(int load) {
  if (load <= 20) return {0, 255, 0};
  if (load <= 40) return {0, 128, 0};
  if (load <= 60) return {0, 0, 255};
  if (load <= 80) return {128, 6, 0};
  if (load <= 90) return {255, 128, 0};
  return {255, 0, 0};
}

// Columns past the load column get the default drawing. For columns 0 to 3, this method draws the
// background, the selection fill and the text between save and restore, so the pen, font and
// clipping set here never carry over to the next cell.
void ServerItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
  const int column = index.column();
  if (column > servers::kColLoad) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  const QString text = index.data(Qt::DisplayRole).toString();
  // The delegate only receives one cell's index, so availability is read from the hidden column of
  // the same row; exactly "-1" greys the text.
  const QString availability = index.siblingAtColumn(servers::kColAvailability).data().toString();
  const QColor window = option.palette.color(QPalette::Base);
  const QColor windowText = option.palette.color(QPalette::Text);

  painter->save();
  const bool selected = option.state & QStyle::State_Selected;
  // The pink fill stands in for the style's own highlight, because this method never calls the
  // default drawing for these columns.
  painter->fillRect(option.rect, selected ? list_colors::kSelectedBackground : window);
  // Insets the text 2 pixels from the left and right edges and 1 pixel from the top and bottom.
  const QRect cell = option.rect.adjusted(2, 1, -2, -1);
  painter->setFont(option.font);

  // Only load text ending in a percent sign becomes a bar; other load text, an empty one included,
  // falls through to plain drawing below.
  if (column == servers::kColLoad && text.endsWith(QLatin1Char('%'))) {
    PaintLoad(painter, option, cell, text);
    painter->restore();
    return;
  }

  painter->setPen(availability == QLatin1String("-1") ? list_colors::kNotInUse : windowText);
  if (column == servers::kColName && !text.isEmpty()) {
    // The name from 22 pixels in, the region icon at the cell's top-left.
    const QRect nameRect(cell.left() + 22, cell.top(), std::max(0, cell.width() - 22), cell.height());
    painter->drawText(nameRect, kTextFlags | Qt::TextDontClip, text);
    // The region code is parsed again from the hidden region column; any code outside 0 to 7 draws
    // no icon.
    const int code = settings::ParseDecimal(index.siblingAtColumn(servers::kColRegion).data().toString().toStdString());
    if (code >= 0 && code < 8) {
      ServerListModel::RegionIcons()[static_cast<std::size_t>(code)].paint(painter, QRect(cell.topLeft(), QSize(16, 16)));
    }
  } else {
    painter->drawText(cell, kTextFlags | Qt::TextDontClip, text);
  }
  painter->restore();
}

// Draws a 1-pixel outline 2 pixels inside the cell, fills the inside from the left with the load's
// step colour and the remainder with the rest colour, then writes the text centred over both.
void ServerItemDelegate::PaintLoad(QPainter* painter, const QStyleOptionViewItem& option, const QRect& cell,
                                   const QString& text) const {
  // Drops the trailing percent sign before parsing, so "37%" becomes 37.
  const int load = settings::ParseDecimal(text.left(text.size() - 1).toStdString());
  const QRect frame = cell.adjusted(2, 2, -2, -2);
  // When the frame has no room inside its outline, nothing is drawn, not even the text.
  if (frame.width() <= 2 || frame.height() <= 2) return;
  painter->setPen(list_colors::kOutline);
  painter->setBrush(Qt::NoBrush);
  painter->drawRect(frame.adjusted(0, 0, -1, -1));
  const QRect area = frame.adjusted(1, 1, -1, -1);
  // Rounded multiply-divide; the bar stays inside its frame even for loads
  // above 100 % or below 0.
  const long long scaled = static_cast<long long>(load) * area.width();
  // Rounds half away from zero. For example, load 37 on a 60-pixel area gives 37 × 60 = 2220, plus
  // 50 is 2270, and 2270 / 100 is a 22-pixel bar.
  long long width = (scaled >= 0 ? scaled + 50 : scaled - 50) / 100;
  // A load of 150 on a 60-pixel area would give 90; the clamp cuts it to 60. A negative result
  // becomes 0.
  width = std::clamp<long long>(width, 0, area.width());
  const QRect bar(area.left(), area.top(), static_cast<int>(width), area.height());
  // The rest starts where the bar ends, so the bar and the rest together tile the area exactly.
  const QRect rest(area.left() + static_cast<int>(width), area.top(), area.width() - static_cast<int>(width),
                   area.height());
  if (!bar.isEmpty()) painter->fillRect(bar, LoadStepColor(load));
  if (!rest.isEmpty()) painter->fillRect(rest, list_colors::kBarRest);

  // The text twice, so it changes colour where the bar ends: the window
  // colour over the bar, the text colour over the rest.
  const int flags = Qt::AlignCenter | Qt::TextSingleLine;
  if (!bar.isEmpty()) {
    // Clipped to the bar, the text is drawn in the base colour so that it stays readable on the
    // coloured fill.
    painter->setClipRect(bar);
    painter->setPen(option.palette.color(QPalette::Base));
    painter->drawText(frame, flags, text);
  }
  // Runs from just past the bar's right edge, or from the frame's left edge when there is no bar,
  // to the frame's right edge, so the two clip areas never overlap.
  const QRect textRest(bar.isEmpty() ? frame.left() : bar.right() + 1, frame.top(),
                       frame.right() + 1 - (bar.isEmpty() ? frame.left() : bar.right() + 1), frame.height());
  if (!textRest.isEmpty()) {
    painter->setClipRect(textRest);
    painter->setPen(option.palette.color(QPalette::Text));
    painter->drawText(frame, flags, text);
  }
  painter->setClipping(false);
}

// Rows have a fixed height: the larger of 18 pixels and the font height plus 4. Editing is off,
// and one whole row is selected at a time.
CListCtrlEx::CListCtrlEx(QWidget* parent) : QTableView(parent) {
  setItemDelegate(new ServerItemDelegate(this));
  setShowGrid(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  setIconSize(QSize(16, 16));
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(std::max(18, fontMetrics().height() + 4));
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setSectionsMovable(false);
  horizontalHeader()->setStretchLastSection(false);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setAccessibleName(QStringLiteral("server list"));
}

// Fills the first slot holding -1. A column outside the header's current range is still recorded,
// but its section mode is left alone. Duplicates are not checked here.
bool CListCtrlEx::AddFixedColumn(int column) {
  for (auto& slot : fixed_) {
    if (slot == -1) {
      slot = column;
      if (column >= 0 && column < horizontalHeader()->count())
        horizontalHeader()->setSectionResizeMode(column, QHeaderView::Fixed);
      return true;
    }
  }
  return false;
}

bool CListCtrlEx::IsFixedColumn(int column) const {
  return std::find(fixed_.begin(), fixed_.end(), column) != fixed_.end();
}

void CListCtrlEx::HideScrollBars(int /*mode*/, int kind) {
  if (kind == kHorizontalBar || kind == kBothBars) setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  if (kind == kVerticalBar || kind == kBothBars) setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// Checks the model and the bounds first, so an out-of-range cell gives an empty rectangle instead
// of reaching visualRect with an invalid index.
QRect CListCtrlEx::GetSubItemRect(int row, int column) const {
  if (!model() || row < 0 || row >= model()->rowCount() || column < 0 || column >= model()->columnCount()) return {};
  return visualRect(model()->index(row, column));
}

// A null model keeps the current one, but the titles, widths and hidden columns are still applied
// again.
void CListCtrlEx::SetupServerColumns(ServerListModel* model) {
  if (model) {
    model_ = model;
    setModel(model);
  }
  HideScrollBars(2, kHorizontalBar);
  ApplyColumnTitles();
  auto* header = horizontalHeader();
  // Columns 0 to 3 can be resized by dragging, starting from the widths in kShownColumns.
  for (int c = 0; c < 4; ++c) {
    header->setSectionResizeMode(c, QHeaderView::Interactive);
    header->resizeSection(c, kShownColumns[c].width);
  }
  for (int c = 4; c < servers::kColumnCount; ++c) {
    // Zero width: the column is there for its field, not for the eye.
    header->setSectionHidden(c, true);
    // The IsFixedColumn check keeps a column from taking a second slot when setup runs again.
    if (!IsFixedColumn(c)) AddFixedColumn(c);
    // Set here as well, because AddFixedColumn is skipped for a column already stored and fails
    // once all six slots are taken.
    header->setSectionResizeMode(c, QHeaderView::Fixed);
  }
  // The pink of a selected row also when the list has no focus.
  QPalette p = palette();
  p.setColor(QPalette::Inactive, QPalette::Highlight, list_colors::kSelectedBackground);
  p.setColor(QPalette::Active, QPalette::Highlight, list_colors::kSelectedBackground);
  setPalette(p);
}

// Titles are stored in the model, so without one there is nowhere to put them. The hidden columns
// get empty titles.
void CListCtrlEx::ApplyColumnTitles() {
  if (!model_) return;
  for (int c = 0; c < 4; ++c) {
    std::string title = lang::Translate(kShownColumns[c].key);
    if (title.empty()) title = kShownColumns[c].builtIn;
    model_->SetColumnTitle(c, QString::fromStdString(title));
  }
  for (int c = 4; c < servers::kColumnCount; ++c) model_->SetColumnTitle(c, QString());
}

}  // namespace mv::ui
