/*
 * Shows two lists, Waiting and Read, as one table: row numbers below the size of Waiting pick a
 * waiting row, the rest fall through to Read. A view asks data, which checks the index and leaves
 * the wording to Text, which in turn finds its row through Row. Reset, Append, MergeNewest and
 * SetWaiting change the lists, each between the begin and end calls by which Qt keeps open views
 * in step. Append and MergeNewest count on Read running newest first, as Newer orders it.
 */
#include "shell/IssueRowsModel.h"

#include <algorithm>
#include <tuple>

using namespace Qt::Literals::StringLiterals;

const QStringList TIssueRowsModel::Columns{u"时间"_s, u"房间"_s,   u"卡号"_s, u"类型"_s,
                                           u"宾客"_s, u"入住"_s,   u"离店"_s, u"结果"_s,
                                           u"前台"_s, u"PMS房号"_s};

namespace {

// A stored time as people read it: without its milliseconds.
QString Shown(const std::string& Stored) {
    // Keeps 19 characters, so a time ending in 12:30:45.123 is shown ending in 12:30:45; a shorter
    // or empty text comes out whole.
    return QString::fromStdString(Stored.substr(0, 19));
}

} // namespace

bool TIssueRowsModel::Newer(const TIssueRow& A, const TIssueRow& B) {
    // The Id decides between equal times. If neither of two rows is newer, both time and Id agree,
    // and MergeNewest takes them for the same row.
    return std::tie(A.OpratingTime, A.Id) > std::tie(B.OpratingTime, B.Id);
}

int TIssueRowsModel::rowCount(const QModelIndex& Parent) const {
    return Parent.isValid() ? 0 : static_cast<int>(Waiting.size() + Read.size());
}

int TIssueRowsModel::columnCount(const QModelIndex& Parent) const {
    return Parent.isValid() ? 0 : static_cast<int>(Columns.size());
}

const TIssueRow& TIssueRowsModel::Row(int Row) const {
    const auto At = static_cast<size_t>(Row);
    // With 2 waiting rows, row 1 is Waiting[1] and row 2 is Read[0]. The range is not checked
    // here: the caller passes 0 to rowCount() - 1.
    return At < Waiting.size() ? Waiting[At] : Read[At - Waiting.size()];
}

QString TIssueRowsModel::Text(int RowNo, int Column) const {
    const TIssueRow& R = Row(RowNo);
    switch (Column) {
    case 0:
        return Shown(R.OpratingTime);
    case 1:
        return QString::fromStdString(R.RoomNo);
    case 2:
        return QString::fromStdString(R.CardNo);
    case 3:
        // The first match wins: an erased row shows 注销 whatever its card type, and a one-shot key
        // is named as such even if it is also a copy.
        return R.Outcome == ErasedOutcome      ? u"注销"_s
               : R.CardType == OneShotCardType ? u"一次性钥匙"_s
               : R.IsCopy                      ? u"复制卡"_s
                                               : u"首卡"_s;
    case 4:
        return R.GuestForgotten ? u"（已清除）"_s : QString::fromStdString(R.GuestName);
    case 5:
        return Shown(R.CheckInTime);
    case 6:
        return Shown(R.CheckOutTime);
    case 7:
        // Where the row stands decides first, so a waiting row is 待补写 even if it has a card
        // number. A stored row is a success only with a number that is neither empty nor "0".
        return RowNo < WaitingCount()                 ? u"待补写"_s
               : !R.CardNo.empty() && R.CardNo != "0" ? u"成功"_s
                                                      : u"失败"_s;
    case DeskColumn:
        return QString::fromStdString(R.Desk);
    case PmsRoomColumn:
        return QString::fromStdString(R.PmsRoom);
    default:
        return {};
    }
}

QVariant TIssueRowsModel::data(const QModelIndex& Index, int Role) const {
    // The tooltip tells what a column sized to the first rows cut short.
    if (!Index.isValid() || (Role != Qt::DisplayRole && Role != Qt::ToolTipRole) ||
        Index.row() >= rowCount())
        return {};
    return Text(Index.row(), Index.column());
}

QVariant TIssueRowsModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
    if (Orientation == Qt::Horizontal && Role == Qt::DisplayRole && Section >= 0 &&
        Section < Columns.size())
        return Columns[Section];
    return {};
}

bool TIssueRowsModel::HasDesks() const {
    const auto Has = [](const std::vector<TIssueRow>& Rows) {
        return std::any_of(Rows.begin(), Rows.end(), [](const auto& R) { return !R.Desk.empty(); });
    };
    // Both lists count: a desk named only in a waiting row is enough.
    return Has(Waiting) || Has(Read);
}

bool TIssueRowsModel::HasPmsRooms() const {
    const auto Has = [](const std::vector<TIssueRow>& Rows) {
        return std::any_of(Rows.begin(), Rows.end(),
                           [](const auto& R) { return !R.PmsRoom.empty(); });
    };
    return Has(Waiting) || Has(Read);
}

void TIssueRowsModel::Reset(std::vector<TIssueRow> Rows) {
    // Views forget selection and current row on a reset, though Waiting itself is left as it is.
    beginResetModel();
    Read = std::move(Rows);
    endResetModel();
}

void TIssueRowsModel::Append(const std::vector<TIssueRow>& Page) {
    if (Page.empty())
        return;
    // Qt wants the last row inclusive: 50 rows shown and a page of 20 give 50 to 69. An empty page
    // would give a last row before the first, hence the return above.
    const int First = rowCount();
    beginInsertRows({}, First, First + static_cast<int>(Page.size()) - 1);
    Read.insert(Read.end(), Page.begin(), Page.end());
    endInsertRows();
}

void TIssueRowsModel::MergeNewest(const std::vector<TIssueRow>& Page, bool Full) {
    // Both lists run newest first, so one walk finds what was added, changed and let go; the
    // rows older than a full page's oldest were not read again and stay.
    const int Base = WaitingCount();
    // With equal times, Read holding ids 9, 7, 5 and a full page of 10, 9, 5: 10 is inserted at 0,
    // 9 matches, 7 is removed when 5 comes up, 5 matches, and At ends at 3.
    size_t At = 0; // in Read, as it is being changed
    for (const TIssueRow& Fresh : Page) {
        // Newer than the page's next row and not in the page: gone from the store.
        while (At < Read.size() && Newer(Read[At], Fresh)) {
            const int Gone = Base + static_cast<int>(At);
            beginRemoveRows({}, Gone, Gone);
            Read.erase(Read.begin() + static_cast<std::ptrdiff_t>(At));
            endRemoveRows();
        }
        const int Here = Base + static_cast<int>(At);
        if (At < Read.size() && !Newer(Fresh, Read[At])) { // the same row
            // Time and Id agree here, so only other fields can differ; an unchanged row sends no
            // signal and is not redrawn.
            if (!(Read[At] == Fresh)) {
                Read[At] = Fresh;
                emit dataChanged(index(Here, 0), index(Here, columnCount() - 1));
            }
        } else {
            beginInsertRows({}, Here, Here);
            Read.insert(Read.begin() + static_cast<std::ptrdiff_t>(At), Fresh);
            endInsertRows();
        }
        ++At;
    }
    // Not full: the page is every row there is, so whatever is left was removed from the store.
    if (!Full && At < Read.size()) {
        // An empty page that is not full arrives with At at 0 and so clears Read; the waiting rows
        // before Base stay.
        beginRemoveRows({}, Base + static_cast<int>(At), Base + ReadCount() - 1);
        Read.erase(Read.begin() + static_cast<std::ptrdiff_t>(At), Read.end());
        endRemoveRows();
    }
}

void TIssueRowsModel::SetWaiting(const std::vector<TIssueRow>& Rows) {
    // Without this, an unchanged queue would be removed and inserted again on each call, and views
    // would lose a selection in it.
    if (Rows == Waiting)
        return;
    if (!Waiting.empty()) {
        // Removal and insertion are announced apart, since each notice must fit the row count at
        // its moment. Waiting rows lead the table, so their numbers need no offset.
        beginRemoveRows({}, 0, WaitingCount() - 1);
        Waiting.clear();
        endRemoveRows();
    }
    if (!Rows.empty()) {
        beginInsertRows({}, 0, static_cast<int>(Rows.size()) - 1);
        Waiting = Rows;
        endInsertRows();
    }
}
