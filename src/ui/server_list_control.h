#pragma once
// The server list of the main window (control 1015): a table view over the
// ServerListModel with its own drawing. The region icon sits beside the
// name, servers not in use are grey, a selected row is pink (also without
// focus), and the load is a bar whose colour steps with the load. Columns
// 4 to 8 carry record fields that are not shown: they are hidden and fixed.
// Accessibility comes from the table view: every cell's text (the load as
// "37 %") is readable through the table interface.
#include <QColor>
#include <QStyledItemDelegate>
#include <QTableView>

#include <array>

namespace mv::ui {

class ServerListModel;

// Colours of the list.
namespace list_colors {
inline const QColor kSelectedBackground{255, 132, 152};
inline const QColor kBarAtConstruction{205, 126, 125};
inline const QColor kBarRest{255, 255, 255};
inline const QColor kNotInUse{168, 168, 168};
inline const QColor kOutline{128, 128, 128};
}  // namespace list_colors

// The bar colour of a load: ≤20, 21–40, 41–60, 61–80, 81–90, over 90.
QColor LoadStepColor(int load);

// Draws the cells of columns 0 to 3; the others get the default drawing.
class ServerItemDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  void PaintLoad(QPainter* painter, const QStyleOptionViewItem& option, const QRect& cell, const QString& text) const;
};

class CListCtrlEx : public QTableView {
  Q_OBJECT

 public:
  // Scroll-bar kinds of HideScrollBars.
  static constexpr int kHorizontalBar = 0;
  static constexpr int kVerticalBar = 1;
  static constexpr int kBothBars = 3;

  explicit CListCtrlEx(QWidget* parent = nullptr);

  // Puts the column into the first free of six fixed slots (its divider can
  // be neither dragged nor double-clicked); false when all six are taken.
  bool AddFixedColumn(int column);
  [[nodiscard]] bool IsFixedColumn(int column) const;

  // Hides a scroll bar for good (both modes do the same here: the bar's
  // policy becomes "always off").
  void HideScrollBars(int mode, int kind);

  // The cell's rectangle in viewport coordinates; column 0 ends where
  // column 1 begins. Empty for a cell outside the list.
  [[nodiscard]] QRect GetSubItemRect(int row, int column) const;

  // Shows the model with the server columns: titles (translated, the
  // built-in title when the translation is empty), widths 120, 204, 58 and
  // 70, grid lines, whole-row selection, no horizontal scroll bar, columns
  // 4 to 8 hidden and fixed.
  void SetupServerColumns(ServerListModel* model);
  // Sets the four titles again in the current language.
  void ApplyColumnTitles();

  [[nodiscard]] ServerListModel* serverModel() const { return model_; }

 private:
  std::array<int, 6> fixed_{-1, -1, -1, -1, -1, -1};
  ServerListModel* model_ = nullptr;
};

}  // namespace mv::ui
