#pragma once

#include "store/RecordStore.h"

#include <QAbstractTableModel>
#include <QStringList>

#include <vector>

// The records window's rows: this desk's outbox rows first (待补写), then the store's rows newest
// first as read page by page. A change is applied as what it is (rows inserted, changed or
// removed), so an open window on a busy hotel costs what arrives, not what is shown.
class TIssueRowsModel : public QAbstractTableModel {
public:
    static const QStringList Columns;
    static constexpr int DeskColumn = 8;
    // Shown beside the room, where the room map names it: the room as the PMS and the clerk know
    // it.
    static constexpr int PmsRoomColumn = 9;

    using QAbstractTableModel::QAbstractTableModel;

    // The store's order: newest first by operating time, then by row.
    static bool Newer(const TIssueRow& A, const TIssueRow& B);

    int rowCount(const QModelIndex& Parent = {}) const override;
    int columnCount(const QModelIndex& Parent = {}) const override;
    QVariant data(const QModelIndex& Index, int Role = Qt::DisplayRole) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation,
                        int Role = Qt::DisplayRole) const override;

    QString Text(int Row, int Column) const;
    const TIssueRow& Row(int Row) const;
    int WaitingCount() const { return static_cast<int>(Waiting.size()); }
    int ReadCount() const { return static_cast<int>(Read.size()); }
    const std::vector<TIssueRow>& ReadRows() const { return Read; }
    bool HasDesks() const;
    bool HasPmsRooms() const;

    // The store's rows replaced: a new filter, or the first read after a failure.
    void Reset(std::vector<TIssueRow> Rows);
    // The store's newest rows read again (Full: as many as asked for, so older ones may exist):
    // the rows shown that are as new as the page's oldest are made to match it.
    void MergeNewest(const std::vector<TIssueRow>& Page, bool Full);
    // A further page, older than every row shown.
    void Append(const std::vector<TIssueRow>& Page);
    void SetWaiting(const std::vector<TIssueRow>& Rows);

private:
    std::vector<TIssueRow> Waiting, Read;
};
