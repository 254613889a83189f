#pragma once

#include "card/CardInquiry.h"
#include "store/RecordStore.h"

#include <QTime>
#include <QWidget>

#include <functional>
#include <memory>

class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableView;
class QTableWidget;
class TIssueRowsModel;

// The front desk's view of the record store: issue records newest first, filtered by room and
// date, each room's stored first-card time, and an export of what is shown. It shows, never
// edits. A reader thread of its own asks the store every second whether anything changed and
// then reads the newest page only, which the table takes in as what changed (more pages as the
// table is scrolled), so the window never waits for a locked file or an unreachable ledger (it
// says so instead) and costs what arrives, not what is shown.
class TIssueRecordsForm : public QWidget {
    Q_OBJECT
public:
    using TOpenStore = std::function<std::unique_ptr<TRecordStore>()>;
    // Reads the card on the encoder and says what it is; empty: the window has no read button.
    using TInquire = std::function<TCardInfo()>;
    // This desk's records that wait in its outbox for the shared ledger, newest first (they are
    // shown as 待补写 above what the store holds); empty: none kept.
    using TReadWaiting = std::function<std::vector<TIssueRow>()>;
    explicit TIssueRecordsForm(TOpenStore OpenStore, QWidget* Owner = nullptr,
                               TInquire Inquire = {}, TReadWaiting ReadWaiting = {});
    ~TIssueRecordsForm() override;

    QLabel* Label1;
    QLineEdit* RoomFilterEdit;
    QLabel* Label2;
    QDateEdit* FromDateEdit;
    QLabel* Label3;
    QDateEdit* ToDateEdit;
    QPushButton* ExportBtn;
    QPushButton* ReadCardBtn; // "读卡": what the card on the encoder is
    QTabWidget* Pages;
    QTableView* RecordsTable;
    TIssueRowsModel* Records;
    QTableWidget* RoomsTable;
    QLabel* StateLabel;
    // SaveDoorlockRecord is off: no new card is recorded, and the window says so.
    bool RecordsOff = false;

    // The records table as shown: rows, and a cell's text.
    int RecordCount() const;
    QString RecordText(int Row, int Column) const;

    // Writes the rows the table shows to Path as CSV, UTF-8 with a byte-order mark; false when
    // the file cannot be written.
    bool ExportCsv(const QString& Path) const;
    void ExportBtnClick();
    // Reads the card, says what it is in a message box and selects its rows in the table.
    void ReadCardBtnClick();

private:
    struct TShared;

    // Entered: Enter was pressed in the room filter, which then applies however short.
    void FilterChanged(bool Entered);
    // Full: as many rows as asked for, so there may be more. Fresh: the rows replace those shown
    // (a new filter, or the first read after a failure); else they are the newest page again.
    void ShowRead(const std::vector<TIssueRow>& Issues, bool Full, bool Fresh,
                  const std::vector<TIssueRow>& Waiting);
    // The table was scrolled to its end: the next page, after the last row shown.
    void AskForMore();
    void ShowMore(std::int64_t After, const std::vector<TIssueRow>& More, bool Full);
    void ShowCount();
    // Error: what is wrong in a few words; Whole: the database's own, for the tooltip.
    void ShowFailure(const QString& Error, const QString& Whole,
                     const std::vector<TIssueRow>& Waiting);
    // The outbox's rows first; the columns that only some stores fill shown when a row has them.
    void ShowRows(const std::vector<TIssueRow>& Waiting);
    // Read while the rooms tab is open.
    void ShowRooms(const std::vector<TRoomRow>& Rooms);
    void SelectCard();

    TInquire Inquire;
    // The card read last and its current stay (its newest record's room, check-in and
    // check-out): those rows stay selected as the table refreshes, not older stays of a reused
    // card number.
    QString SelectedCardNo, SelectedRoom, SelectedCheckIn, SelectedCheckOut;
    std::vector<TRoomRow> LastRooms;
    bool HasMore = false;   // the store may hold older rows than those shown
    bool MoreAsked = false; // a next page is on its way
    bool Sized = false;     // the columns were fitted to the first rows shown
    QTime ReadAt;

    std::shared_ptr<TShared> Shared;
};

// Opens the window for the program's record store, or raises it when it is open.
TIssueRecordsForm* ShowIssueRecordsForm();
