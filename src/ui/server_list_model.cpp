/*
 * Holds the server rows as records built from text entries and shows them to Qt views as a flat
 * table. A whole rebuild goes through beginResetModel and endResetModel, a single append goes
 * through beginInsertRows, and a latency result emits dataChanged for one cell only. Attached
 * views therefore stay in step without reloading everything. Column titles are also kept here and
 * written through SetColumnTitle.
 */
#include "ui/server_list_model.h"

#include "app/language.h"
#include "servers/latency.h"

namespace mv::ui {

ServerListModel::ServerListModel(QObject* parent) : QAbstractTableModel(parent) {}

std::optional<std::string> ServerListModel::FillServerList(const std::optional<net::AcceptedLoginAnswer>& answer) {
  // Returns before any reset, so views keep showing the old rows.
  if (!answer) return std::nullopt;
  beginResetModel();
  rows_.clear();
  for (const auto& entry : answer->serverEntries) {
    // An entry that MakeServerRecord rejects is skipped without stopping the others, so the list
    // can have fewer rows than the answer has entries.
    if (auto record = servers::MakeServerRecord(entry)) rows_.push_back(std::move(*record));
  }
  endResetModel();
  return answer->userRecord;
}

std::optional<std::string> ServerListModel::FillServerList() { return FillServerList(net::ReadCurrentLoginAnswer()); }

bool ServerListModel::AddServerEntry(std::string_view entry) {
  auto record = servers::MakeServerRecord(entry);
  if (!record) return false;
  // The new row's index equals the current count, so the first and last inserted row are the same.
  const int row = RowCount();
  beginInsertRows(QModelIndex(), row, row);
  rows_.push_back(std::move(*record));
  endInsertRows();
  return true;
}

void ServerListModel::Clear() {
  beginResetModel();
  rows_.clear();
  endResetModel();
}

std::string ServerListModel::Text(int row, int column) const {
  // Row uses at(), which throws when out of range; this guard returns an empty text instead.
  if (row < 0 || row >= RowCount() || column < 0 || column >= servers::kColumnCount) return {};
  return Row(row).Column(column);
}

std::uint32_t ServerListModel::AddressNumber(int row) const {
  // 0 is also the value OnPingResult never matches, so an out-of-range row and a row without item
  // data look alike.
  if (row < 0 || row >= RowCount()) return 0;
  return Row(row).addressNumber;
}

std::vector<std::string> ServerListModel::Addresses() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& r : rows_) out.push_back(r.address);
  return out;
}

int ServerListModel::OnPingResult(int latency, std::uint32_t address) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // A linear search: only the first matching row is updated, and a row whose address number is 0
    // never matches, even when address is 0.
    if (rows_[i].addressNumber == 0 || rows_[i].addressNumber != address) continue;
    rows_[i].latency = servers::LatencyText(latency, lang::Translate("str_ping_timeout"));
    const QModelIndex cell = index(static_cast<int>(i), servers::kColLatency);
    // Only the display role of the one latency cell is reported changed.
    emit dataChanged(cell, cell, {Qt::DisplayRole});
    return static_cast<int>(i);
  }
  return -1;
}

void ServerListModel::SetColumnTitle(int column, const QString& title) {
  setHeaderData(column, Qt::Horizontal, title);
}

const std::array<QIcon, 8>& ServerListModel::RegionIcons() {
  // Built once on the first call, by the function-local static's one-time initialisation; the
  // delegate and data() share this array.
  static const std::array<QIcon, 8> icons = [] {
    std::array<QIcon, 8> a;
    for (int i = 0; i < 8; ++i) a[static_cast<std::size_t>(i)] = QIcon(QStringLiteral(":/regions/region_%1.png").arg(i));
    return a;
  }();
  return icons;
}

// A table has no children, so any valid parent has no rows or columns.
int ServerListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : RowCount(); }

int ServerListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : servers::kColumnCount;
}

QVariant ServerListModel::data(const QModelIndex& index, int role) const {
  // isValid already rules out negative rows and columns; the upper bounds are checked here.
  if (!index.isValid() || index.row() >= RowCount() || index.column() >= servers::kColumnCount) return {};
  const auto& r = Row(index.row());
  switch (role) {
    case Qt::DisplayRole:
    // Assistive tools get the same text as the screen.
    case Qt::AccessibleTextRole:
      return QString::fromStdString(r.Column(index.column()));
    case Qt::DecorationRole:
      // An icon appears only for a named row whose code is 0 to 7.
      if (index.column() == servers::kColName && !r.name.empty() && r.regionCode >= 0 && r.regionCode < 8)
        return RegionIcons()[static_cast<std::size_t>(r.regionCode)];
      return {};
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    case kAddressNumberRole:
      return QVariant::fromValue<quint32>(r.addressNumber);
    case kRegionCodeRole:
      return r.regionCode;
    case kLoadRole:
      return r.loadPercent;
    case kNotInUseRole:
      return r.NotInUse();
    default:
      return {};
  }
}

QVariant ServerListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= servers::kColumnCount) return {};
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return titles_[static_cast<std::size_t>(section)];
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
  return {};
}

bool ServerListModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role) {
  if (orientation != Qt::Horizontal || section < 0 || section >= servers::kColumnCount) return false;
  // The edit and display roles write the same slot, which headerData returns for both the display
  // and the accessible role.
  if (role != Qt::EditRole && role != Qt::DisplayRole) return false;
  titles_[static_cast<std::size_t>(section)] = value.toString();
  emit headerDataChanged(orientation, section, section);
  return true;
}

}  // namespace mv::ui
