#include "shell/IssueRecordsFormUnit.h"

#include "shell/DateField.h"
#include "shell/IssueRowsModel.h"
#include "shell/PlainTextDelegate.h"

#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"

#include "platform/qt/MessageDialog.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/ledger/LedgerConnection.h"
#include "store/outbox/LedgerOutbox.h"

#include <QApplication>
#include <QDateEdit>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTime>
#include <QVBoxLayout>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int DeskColumn = TIssueRowsModel::DeskColumn;
constexpr int PmsRoomColumn = TIssueRowsModel::PmsRoomColumn;
// Rows read at a time: a first look, then more as the table is scrolled to its end.
constexpr int PageRows = 200;
// Rows read on a change: a desk's new cards, seldom more in a second; a whole page only when
// they do not reach the rows shown.
constexpr int GlanceRows = 20;

// A stored time as people read it: without its milliseconds.
QString Shown(const std::string& Stored) {
    return QString::fromStdString(Stored.substr(0, 19));
}

// A sentence's "MM-dd hh:mm" times with a no-break space inside, so that a dialog never puts the
// date on one line and its time on the next.
QString DateTimesUnbroken(QString Text) {
    static const QRegularExpression Stamp(u"(\\d\\d-\\d\\d) (\\d\\d:\\d\\d)"_s);
    return Text.replace(Stamp, u"\\1\u00A0\\2"_s);
}

QString CsvField(QString Value) {
    // Text from the PMS must not become a formula in a spreadsheet, whatever blanks come first
    // and whether its sign is ASCII or full-width; every field is quoted, so neither a comma nor
    // a semicolon (the separator of some locales) splits it.
    const auto First = std::find_if(Value.cbegin(), Value.cend(), [](QChar C) {
        return C != u' ' && C != u'\t' && C != u'\r' && C != u'\n' && C != QChar(0x3000);
    });
    if (First != Value.cend() && QStringLiteral("=+-@\uFF1D\uFF0B\uFF0D\uFF20").contains(*First))
        Value.prepend(u'\'');
    return u'"' + Value.replace(u'"', u"\"\""_s) + u'"';
}

} // namespace

// What the window and its reader thread share; the reader holds it after the window is gone.
struct TIssueRecordsForm::TShared {
    std::mutex Mutex;
    std::condition_variable Wake;
    TRecordFilter Filter;              // Limit: the rows shown, read again on a change
    std::optional<TRecordFilter> Next; // a page the window asked for as it was scrolled
    bool Dirty = true;
    bool RoomsShown = false; // the rooms tab is open: its rows are read too
    bool RoomsDirty = false; // it was just opened
    bool Stopping = false;
    TIssueRecordsForm* Form = nullptr; // cleared, under Mutex, when the window closes
};

TIssueRecordsForm::TIssueRecordsForm(TOpenStore OpenStore, QWidget* Owner, TInquire AInquire,
                                     TReadWaiting ReadWaiting)
    : QWidget(Owner, Qt::Window), Inquire(std::move(AInquire)),
      Shared(std::make_shared<TShared>()) {
    setObjectName("IssueRecordsForm");
    setWindowTitle(u"发卡记录"_s);
    resize(900, 520);

    Label1 = new QLabel(u"房间:"_s, this);
    Label1->setObjectName("Label1");
    RoomFilterEdit = new QLineEdit(this);
    RoomFilterEdit->setObjectName("RoomFilterEdit");
    Label2 = new QLabel(u"从:"_s, this);
    Label2->setObjectName("Label2");
    FromDateEdit = new TDateField(QDate::currentDate().addDays(-30), this);
    FromDateEdit->setObjectName("FromDateEdit");
    Label3 = new QLabel(u"到:"_s, this);
    Label3->setObjectName("Label3");
    ToDateEdit = new TDateField(QDate::currentDate(), this);
    ToDateEdit->setObjectName("ToDateEdit");
    for (QDateEdit* Edit : {FromDateEdit, ToDateEdit}) {
        Edit->setDisplayFormat(u"yyyy-MM-dd"_s);
        Edit->setCalendarPopup(true);
        // Some locales' digits are a pixel wider than the size hint allows.
        Edit->setMinimumWidth(Edit->sizeHint().width() + 8);
    }
    ExportBtn = new QPushButton(u"导出CSV(&E)..."_s, this);
    ExportBtn->setObjectName("ExportBtn");
    ExportBtn->setMinimumWidth(ExportBtn->sizeHint().width() + 12); // never squeezed by the row
    ReadCardBtn = new QPushButton(u"读卡"_s, this);
    ReadCardBtn->setObjectName("ReadCardBtn");
    ReadCardBtn->setToolTip(
        u"读出发卡器上的卡，说明它是哪个房间、哪次入住的卡，门锁是否还接受它"_s);
    ReadCardBtn->setMinimumWidth(ReadCardBtn->sizeHint().width() + 12);
    ReadCardBtn->setVisible(static_cast<bool>(this->Inquire));

    const auto Prepare = [](QTableView* Table, const char* Name) {
        Table->setObjectName(Name);
        Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        Table->setSelectionBehavior(QAbstractItemView::SelectRows);
        Table->verticalHeader()->setVisible(false);
        // Sized to the contents once: a header that follows its contents measures every row
        // again for each change, seconds for a page of rows.
        Table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    };
    RecordsTable = new QTableView(this);
    Records = new TIssueRowsModel(RecordsTable);
    RecordsTable->setModel(Records);
    RecordsTable->setItemDelegate(new TPlainTextDelegate(RecordsTable));
    Prepare(RecordsTable, "RecordsTable");
    RecordsTable->setColumnHidden(DeskColumn, true);
    RecordsTable->setColumnHidden(PmsRoomColumn, true);
    RecordsTable->horizontalHeader()->moveSection(PmsRoomColumn, 2);
    RoomsTable = new QTableWidget(0, 2, this);
    RoomsTable->setHorizontalHeaderLabels({u"房间"_s, u"首卡开始时间"_s});
    Prepare(RoomsTable, "RoomsTable");
    Pages = new QTabWidget(this);
    Pages->setObjectName("Pages");
    Pages->addTab(RecordsTable, u"发卡记录"_s);
    Pages->addTab(RoomsTable, u"房间首卡时间"_s);
    StateLabel = new QLabel(u"正在读取..."_s, this);
    StateLabel->setObjectName("StateLabel");
    // A long message (a server's whole sentence) is the tooltip's: the window keeps its size.
    StateLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto* Filters = new QHBoxLayout;
    for (QWidget* W : std::initializer_list<QWidget*>{Label1, RoomFilterEdit, Label2, FromDateEdit,
                                                      Label3, ToDateEdit})
        Filters->addWidget(W);
    Filters->addStretch();
    Filters->addWidget(ReadCardBtn);
    Filters->addWidget(ExportBtn);
    auto* Layout = new QVBoxLayout(this);
    Layout->addLayout(Filters);
    Layout->addWidget(Pages);
    Layout->addWidget(StateLabel);

    connect(RoomFilterEdit, &QLineEdit::textChanged, this, [this] { FilterChanged(false); });
    connect(RoomFilterEdit, &QLineEdit::returnPressed, this, [this] { FilterChanged(true); });
    connect(FromDateEdit, &QDateEdit::dateChanged, this, [this] { FilterChanged(false); });
    connect(ToDateEdit, &QDateEdit::dateChanged, this, [this] { FilterChanged(false); });
    connect(RecordsTable->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { AskForMore(); });
    connect(Pages, &QTabWidget::currentChanged, this, [this] {
        std::lock_guard Lock(Shared->Mutex);
        Shared->RoomsShown = Pages->currentWidget() == RoomsTable;
        Shared->RoomsDirty = Shared->RoomsShown;
        Shared->Wake.notify_all();
    });
    connect(ExportBtn, &QPushButton::clicked, this,
            [this] { MessageDialog::Guarded([this] { ExportBtnClick(); }); });
    connect(ReadCardBtn, &QPushButton::clicked, this,
            [this] { MessageDialog::Guarded([this] { ReadCardBtnClick(); }); });

    Shared->Form = this;
    // The reader reads the newest page again on a change, never every row shown.
    Shared->Filter.Limit = PageRows;
    FilterChanged(false);
    // The reader: at once when the filter changed or the table wants its next page; otherwise
    // it asks the store's cheap question every second and reads again only when the answer
    // moved (or while the store fails), so an open window costs next to nothing while nothing
    // changes.
    std::thread([Shared = Shared, OpenStore = std::move(OpenStore),
                 ReadWaiting = std::move(ReadWaiting)] {
        std::unique_ptr<TRecordStore> Store;
        std::optional<std::int64_t> Mark;
        bool Failing = true;
        std::vector<TIssueRow> WaitingBefore;
        std::optional<TIssueRow> Newest; // the newest row handed to the window
        std::unique_lock Lock(Shared->Mutex);
        for (;;) {
            Shared->Wake.wait_for(Lock, std::chrono::seconds(1), [&] {
                return Shared->Stopping || Shared->Dirty || Shared->Next || Shared->RoomsDirty;
            });
            if (Shared->Stopping)
                return;
            const bool Asked = std::exchange(Shared->Dirty, false);
            const bool RoomsAsked = std::exchange(Shared->RoomsDirty, false);
            const bool RoomsShown = Shared->RoomsShown;
            const TRecordFilter Filter = Shared->Filter;
            const std::optional<TRecordFilter> Next = std::exchange(Shared->Next, std::nullopt);
            Lock.unlock();
            std::vector<TIssueRow> Issues, Waiting, More;
            std::vector<TRoomRow> Rooms;
            QString Error, Whole;
            bool Read = true, Fresh = true, Full = false, RoomsRead = false;
            try {
                if (!Store)
                    Store = OpenStore();
                if (Next && !Asked)
                    More = Store->IssueRows(*Next);
                const auto Now = Store->ChangeMark();
                Fresh = Asked || Failing;
                Read = Fresh || !Now || Now != Mark;
                if (Read) {
                    Mark = Now;
                    TRecordFilter Page = Filter;
                    const auto Reaches = [&] {
                        return static_cast<int>(Issues.size()) < Page.Limit ||
                               (Newest && !TIssueRowsModel::Newer(Issues.back(), *Newest));
                    };
                    if (!Fresh) {
                        Page.Limit = GlanceRows;
                        Issues = Store->IssueRows(Page);
                        Page.Limit = Reaches() ? GlanceRows : Filter.Limit;
                    }
                    if (Page.Limit != GlanceRows)
                        Issues = Store->IssueRows(Page);
                    Full = static_cast<int>(Issues.size()) >= Page.Limit;
                    // More new rows than a page: the table starts again from them.
                    Fresh = Fresh || !Reaches();
                    Newest = Issues.empty() ? std::nullopt : std::optional(Issues.front());
                }
                if (RoomsShown && (Read || RoomsAsked)) {
                    Rooms = Store->RoomRows();
                    RoomsRead = true;
                }
                Failing = false;
            } catch (const std::exception& Failure) {
                Failing = Read = true;
                // Our words first; the server's whole sentence in the tooltip.
                const auto* Ledger = dynamic_cast<const ELedgerError*>(&Failure);
                Error = QString::fromStdString(Ledger ? Ledger->Headline() : Failure.what());
                Whole = QString::fromUtf8(Failure.what());
            }
            try {
                if (ReadWaiting)
                    Waiting = ReadWaiting();
            } catch (const std::exception&) {
                // the outbox is the store's: a failure there shows in the status bar
            }
            // Nothing moved: the table stays as it is, unredrawn.
            const bool WaitingMoved = Waiting != std::exchange(WaitingBefore, Waiting);
            Lock.lock();
            if (!Read && !WaitingMoved && !Next && !RoomsRead)
                continue;
            const bool MoreFull = Next && static_cast<int>(More.size()) >= Next->Limit;
            if (Shared->Form) // queued: it runs on the main thread, and not once the window is gone
                QMetaObject::invokeMethod(
                    Shared->Form,
                    [Form = Shared->Form, Read, Fresh, Full, RoomsRead, Issues = std::move(Issues),
                     Rooms = std::move(Rooms), Waiting = std::move(Waiting), Error, Whole,
                     After = Next ? Next->BeforeId : 0, More = std::move(More), MoreFull] {
                        if (After > 0 && Error.isEmpty() && !Read)
                            Form->ShowMore(After, More, MoreFull);
                        if (RoomsRead)
                            Form->ShowRooms(Rooms);
                        if (!Error.isEmpty())
                            Form->ShowFailure(Error, Whole, Waiting);
                        else if (Read)
                            Form->ShowRead(Issues, Full, Fresh, Waiting);
                        else
                            Form->ShowRows(Waiting);
                    },
                    Qt::QueuedConnection);
        }
    }).detach();
}

TIssueRecordsForm::~TIssueRecordsForm() {
    std::lock_guard Lock(Shared->Mutex);
    Shared->Form = nullptr;
    Shared->Stopping = true;
    Shared->Wake.notify_all();
}

void TIssueRecordsForm::FilterChanged(bool Entered) {
    const QString Room = RoomFilterEdit->text().trimmed();
    // One or two characters match most rooms: they wait for a third, or for Enter.
    const bool Waits = !Entered && !Room.isEmpty() &&
                       static_cast<std::size_t>(Room.toUcs4().size()) < ShortRoomFilter;
    std::lock_guard Lock(Shared->Mutex);
    TRecordFilter& Filter = Shared->Filter;
    const std::string Before = Filter.Room + '\n' + Filter.From + '\n' + Filter.To;
    if (!Waits)
        Filter.Room = Room.toStdString();
    Filter.From = FromDateEdit->date().toString(u"yyyy-MM-dd"_s).toStdString() + " 00:00:00.000";
    // Up to today means up to now and on: a window left open over midnight keeps showing what
    // the desk makes.
    Filter.To = ToDateEdit->date() >= QDate::currentDate()
                    ? std::string()
                    : ToDateEdit->date().toString(u"yyyy-MM-dd"_s).toStdString() + " 23:59:59.999";
    if (Waits)
        StateLabel->setText(u"再输入一个字符，或按回车键查找房间"_s);
    if (!Entered && Before == Filter.Room + '\n' + Filter.From + '\n' + Filter.To)
        return; // the rows shown stay, however far the table was scrolled
    Filter.Limit = PageRows;
    Shared->Next.reset();
    MoreAsked = false;
    Shared->Dirty = true;
    Shared->Wake.notify_all();
}

int TIssueRecordsForm::RecordCount() const {
    return Records->rowCount();
}

QString TIssueRecordsForm::RecordText(int Row, int Column) const {
    return Records->Text(Row, Column);
}

void TIssueRecordsForm::AskForMore() {
    const QScrollBar* Bar = RecordsTable->verticalScrollBar();
    if (!HasMore || MoreAsked || Records->ReadCount() == 0 || Bar->value() < Bar->maximum())
        return;
    MoreAsked = true;
    std::lock_guard Lock(Shared->Mutex);
    TRecordFilter Page = Shared->Filter;
    Page.Limit = PageRows;
    Page.BeforeTime = Records->ReadRows().back().OpratingTime;
    Page.BeforeId = Records->ReadRows().back().Id;
    Shared->Next = Page;
    Shared->Wake.notify_all();
}

void TIssueRecordsForm::ShowMore(std::int64_t After, const std::vector<TIssueRow>& More,
                                 bool Full) {
    MoreAsked = false;
    // A page asked for before the table was read again belongs to rows no longer shown.
    if (Records->ReadCount() == 0 || Records->ReadRows().back().Id != After)
        return;
    Records->Append(More);
    HasMore = Full;
    ShowCount();
}

void TIssueRecordsForm::ShowRead(const std::vector<TIssueRow>& Issues, bool Full, bool Fresh,
                                 const std::vector<TIssueRow>& Waiting) {
    if (Fresh) {
        Records->Reset(Issues);
        HasMore = Full;
    } else {
        // The newest page again: the older rows shown stay as they were read, and whether older
        // ones exist beyond them is as it was.
        Records->MergeNewest(Issues, Full);
    }
    ShowRows(Waiting);
    StateLabel->setToolTip(QString());
    ReadAt = QTime::currentTime();
    ShowCount();
    // A page that was on its way when the rows were read again is not shown: ask again if the
    // table still stands at its end.
    MoreAsked = false;
    AskForMore();
}

void TIssueRecordsForm::ShowRooms(const std::vector<TRoomRow>& Rooms) {
    if (Rooms == LastRooms && RoomsTable->rowCount() == static_cast<int>(Rooms.size()))
        return;
    LastRooms = Rooms;
    RoomsTable->setUpdatesEnabled(false);
    RoomsTable->setRowCount(static_cast<int>(Rooms.size()));
    for (int Row = 0; Row < static_cast<int>(Rooms.size()); ++Row) {
        const TRoomRow& R = Rooms[static_cast<size_t>(Row)];
        RoomsTable->setItem(Row, 0, new QTableWidgetItem(QString::fromStdString(R.RoomNo)));
        RoomsTable->setItem(Row, 1, new QTableWidgetItem(Shown(R.LastCheckInTime)));
    }
    RoomsTable->resizeColumnsToContents();
    RoomsTable->setUpdatesEnabled(true);
}

void TIssueRecordsForm::ShowCount() {
    if (RecordsOff)
        StateLabel->setText(
            QStringLiteral(
                "发卡记录未开启：在 Option.ini 的 [DoorlockOption] 中设置 "
                "SaveDoorlockRecord=1 并重新启动程序后，发出的卡才会记录在这里（现有 %1 条）")
                .arg(Records->ReadCount()));
    else
        StateLabel->setText(
            (HasMore ? QStringLiteral("已显示最新的 %1 条记录（向下滚动显示更早的）%2，%3 更新")
                     : QStringLiteral("共 %1 条记录%2，%3 更新"))
                .arg(Records->ReadCount())
                .arg(Records->WaitingCount() == 0
                         ? QString()
                         : QStringLiteral("，另有本机 %1 条待补写").arg(Records->WaitingCount()))
                .arg(ReadAt.toString(u"hh:mm:ss"_s)));
}

void TIssueRecordsForm::ShowRows(const std::vector<TIssueRow>& Waiting) {
    Records->SetWaiting(Waiting);
    const bool PmsRooms = Records->HasPmsRooms();
    RecordsTable->setColumnHidden(DeskColumn, !Records->HasDesks());
    if (PmsRooms && RecordsTable->isColumnHidden(PmsRoomColumn)) {
        RecordsTable->setColumnHidden(PmsRoomColumn, false);
        RecordsTable->resizeColumnToContents(PmsRoomColumn);
    }
    RecordsTable->setColumnHidden(PmsRoomColumn, !PmsRooms);
    if (!Sized && Records->rowCount() > 0) {
        Sized = true;
        RecordsTable->resizeColumnsToContents();
        // Every kind of card fits its column, whichever the first rows held.
        constexpr int TypeColumn = 3;
        RecordsTable->setColumnWidth(
            TypeColumn,
            std::max(RecordsTable->columnWidth(TypeColumn),
                     RecordsTable->fontMetrics().horizontalAdvance(u"一次性钥匙"_s) + 16));
    }
    SelectCard();
}

void TIssueRecordsForm::ReadCardBtnClick() {
    if (!Inquire)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    TCardInfo Info;
    try {
        Info = Inquire();
    } catch (...) {
        QApplication::restoreOverrideCursor();
        throw;
    }
    QApplication::restoreOverrideCursor();
    SelectedCardNo = Info.Read ? QString::number(Info.CardNo) : QString();
    SelectedRoom = QString::fromStdString(Info.Record.RoomNo);
    SelectedCheckIn = Shown(Info.Record.CheckInTime);
    SelectedCheckOut = Shown(Info.Record.CheckOutTime);
    if (Info.Read)
        Pages->setCurrentWidget(RecordsTable);
    SelectCard();
    const bool Good = Info.Read && Info.State == TCardInfo::TState::Valid;
    MessageDialog::Show(DateTimesUnbroken(QString::fromStdString(Info.Sentence())),
                        Good ? MessageDialog::TIcon::Information : MessageDialog::TIcon::Error);
}

void TIssueRecordsForm::SelectCard() {
    RecordsTable->clearSelection();
    if (SelectedCardNo.isEmpty())
        return;
    QItemSelection Rows;
    const std::string CardNo = SelectedCardNo.toStdString(), Room = SelectedRoom.toStdString();
    for (int Row = 0; Row < Records->rowCount(); ++Row) {
        const TIssueRow& R = Records->Row(Row);
        if (R.CardNo == CardNo && R.RoomNo == Room && Shown(R.CheckInTime) == SelectedCheckIn &&
            Shown(R.CheckOutTime) == SelectedCheckOut)
            Rows.select(Records->index(Row, 0), Records->index(Row, Records->columnCount() - 1));
    }
    RecordsTable->selectionModel()->select(Rows,
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void TIssueRecordsForm::ShowFailure(const QString& Error, const QString& Whole,
                                    const std::vector<TIssueRow>& Waiting) {
    ShowRows(Waiting);
    StateLabel->setText(QStringLiteral("记录库暂时无法读取（表中是上次读到的内容%1）：%2")
                            .arg(Waiting.empty()
                                     ? QString()
                                     : QStringLiteral("，前 %1 条为本机待补写").arg(Waiting.size()),
                                 Error));
    StateLabel->setToolTip(Whole);
}

bool TIssueRecordsForm::ExportCsv(const QString& Path) const {
    // The columns shown, in the order they are shown.
    QList<int> Columns;
    for (int Visual = 0; Visual < Records->columnCount(); ++Visual)
        if (const int Column = RecordsTable->horizontalHeader()->logicalIndex(Visual);
            !RecordsTable->isColumnHidden(Column))
            Columns << Column;
    QString Text;
    QStringList Header;
    for (const int Column : Columns)
        Header << CsvField(TIssueRowsModel::Columns[Column]);
    Text += Header.join(u',') + u"\r\n"_s;
    for (int Row = 0; Row < Records->rowCount(); ++Row) {
        QStringList Fields;
        for (const int Column : Columns)
            Fields << CsvField(Records->Text(Row, Column));
        Text += Fields.join(u',') + u"\r\n"_s;
    }
    QFile File(Path);
    if (!File.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray Bytes = QByteArray("\xEF\xBB\xBF") + Text.toUtf8();
    return File.write(Bytes) == Bytes.size() && File.flush();
}

void TIssueRecordsForm::ExportBtnClick() {
    const QString Path =
        QFileDialog::getSaveFileName(this, u"导出发卡记录"_s, u"发卡记录.csv"_s, u"CSV (*.csv)"_s);
    if (Path.isEmpty())
        return;
    if (!ExportCsv(Path))
        MessageDialog::Show(QStringLiteral("无法写入文件 %1，请选择另一个位置。").arg(Path),
                            MessageDialog::TIcon::Error);
}

TIssueRecordsForm* ShowIssueRecordsForm() {
    static QPointer<TIssueRecordsForm> Open;
    if (!Open) {
        TDoorlockRecordManager* Store = DoorlockRecordManager;
        const TSysOption* Options = SysOption;
        Open = new TIssueRecordsForm(
            [Store]() -> std::unique_ptr<TRecordStore> {
                if (!Store)
                    throw EDatabaseError("没有记录库");
                return Store->OpenReader();
            },
            nullptr,
            [Store, Options] {
                if (!Store || !Options)
                    throw EDatabaseError("没有记录库");
                return InquireCard(Doorlock, *Store, *Options);
            },
            [Outbox = std::shared_ptr<TLedgerOutbox>(
                 Store && Store->Shared() && !Store->LedgerSettings.OutboxPath.empty()
                     ? std::make_shared<TLedgerOutbox>(Store->LedgerSettings.OutboxPath)
                     : nullptr)] {
                // A connection of the window's own to the desk's outbox.
                return Outbox ? Outbox->RecordRows(1000) : std::vector<TIssueRow>{};
            });
        Open->setAttribute(Qt::WA_DeleteOnClose);
        Open->RecordsOff = SysOption && !SysOption->SaveDoorlockRecord;
    }
    Open->show();
    Open->raise();
    Open->activateWindow();
    return Open;
}
