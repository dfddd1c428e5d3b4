#pragma once
// The one model that holds the server rows of the main window's list. There
// is no other copy of the list: every part of the window that needs a server
// reads its row here. Rows are rebuilt as a whole by FillServerList; later
// only the latency column changes (OnPingResult). Use it on the UI thread.
//
// Columns (mv::servers::Column): 0 name, 1 description, 2 latency, 3 load
// text, 4 address, 5 availability, 6 region code, 7 UDP port, 8 TCP port.
// Roles: Qt::DisplayRole the column text; Qt::DecorationRole on column 0 the
// region icon (none for an empty name); kAddressNumberRole the item data;
// kRegionCodeRole the image index; kLoadRole the load percentage;
// kNotInUseRole true when availability is exactly "-1".
#include <QAbstractTableModel>
#include <QIcon>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/account.h"
#include "servers/server_record.h"

namespace mv::ui {

class ServerListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Role {
    kAddressNumberRole = Qt::UserRole + 1,  // quint32, network byte order
    kRegionCodeRole,                        // int 0..7
    kLoadRole,                              // int, the load percentage
    kNotInUseRole,                          // bool
  };

  explicit ServerListModel(QObject* parent = nullptr);

  // ---- Building the list.

  // Rebuilds every row from an accepted log-in answer: all rows go, then
  // each server entry is added in order. Returns the user record for the
  // account display; nullopt when there is no accepted answer (the rows are
  // then left as they are).
  std::optional<std::string> FillServerList(const std::optional<net::AcceptedLoginAnswer>& answer);
  // The same from the shared log-in values (LoginAnswer, LoginAccepted).
  std::optional<std::string> FillServerList();
  // Appends the row of one server entry; false (nothing added) for an entry
  // without name or address.
  bool AddServerEntry(std::string_view entry);
  // Removes every row.
  void Clear();

  // ---- Reading rows.

  [[nodiscard]] int RowCount() const { return static_cast<int>(rows_.size()); }
  // The row's record; `row` must be in 0..RowCount()-1.
  [[nodiscard]] const servers::ServerRecord& Row(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
  // A cell's text (UTF-8); "" outside the list.
  [[nodiscard]] std::string Text(int row, int column) const;
  // The row's item data (address number); 0 outside the list.
  [[nodiscard]] std::uint32_t AddressNumber(int row) const;
  // The address texts (column 4) of every row, in list order: the hosts of
  // a latency test.
  [[nodiscard]] std::vector<std::string> Addresses() const;

  // ---- The latency column.

  // Writes a latency result into the first row whose item data is not 0 and
  // equals `address`: "%dms", or for -1 the translation of
  // "str_ping_timeout" used as a format. Returns that row, -1 when none.
  int OnPingResult(int latency, std::uint32_t address);

  // ---- Column titles (the list control sets them).

  void SetColumnTitle(int column, const QString& title);

  // The region icons, in code order (resources of the program).
  static const std::array<QIcon, 8>& RegionIcons();

  // QAbstractTableModel
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role = Qt::EditRole) override;

 private:
  std::vector<servers::ServerRecord> rows_;
  std::array<QString, servers::kColumnCount> titles_;
};

}  // namespace mv::ui
