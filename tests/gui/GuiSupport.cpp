/*
 * Sets up the program's shared objects for a GUI test on temporary files, answers modal dialogs
 * from inside the event loop, and inspects the texts of a window. The fixture owns the objects and
 * lends them to the program through global pointers for as long as it lives. ShownTexts pairs each
 * text with its font, which is what MissingGlyphs needs to look for characters the font cannot
 * draw. CutTexts compares the width a text needs with the width its widget has, so the window must
 * have been laid out first.
 */
#include "GuiSupport.h"

#include "config/LogFileUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "platform/qt/MessageDialog.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QTabBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

// Sys comes first because Log is built on it, and Log before Store for the same reason. All four
// port options get the same number, from a single FreePort call.
TShellFixture::TShellFixture() {
    Sys = std::make_unique<TSysOption>(Dir.File("Option.ini"));
    // Free ports, so tests never collide with each other or a running program.
    Sys->DoorlockPortNo = Sys->HandPortNo = Sys->PolicePortNo = Sys->MemberPortNo = FreePort();
    Lock = std::make_unique<TOption>(Dir.File("Option.ini"));
    Log = std::make_unique<TLogFile>(Dir.File("test.LOG"), *Sys);
    Store = std::make_unique<TDoorlockRecordManager>(*Log, Dir.File("Client.mdb"));
    SysOption = Sys.get();
    LockOption = Lock.get();
    LogFile = Log.get();
    DoorlockRecordManager = Store.get();
    MessageDialog::StartRecording();
}

// The globals are cleared here in the body, before the members that own the objects are destroyed,
// so none of them is left pointing at a freed object.
TShellFixture::~TShellFixture() {
    MessageDialog::StopRecording();
    SysOption = nullptr;
    LockOption = nullptr;
    LogFile = nullptr;
    DoorlockRecordManager = nullptr;
}

// Returns at once and runs Act later, from the event loop, once a modal window is active. It must
// be called before the step that opens the dialog: that step blocks, but the dialog's own event
// loop keeps the timer firing.
void WhenModal(std::function<void(QWidget*)> Act) {
    auto* Timer = new QTimer;
    // The lambda is not mutable, so it cannot count in a captured int; the counter sits behind a
    // pointer instead.
    auto Tries = std::make_shared<int>(0);
    QObject::connect(Timer, &QTimer::timeout, [Timer, Act = std::move(Act), Tries] {
        QWidget* Modal = QApplication::activeModalWidget();
        // Counts only the ticks that find no window. At 10 ms each, the 500th ends the wait after
        // about five seconds, and the test fails instead of waiting on.
        if (!Modal && ++*Tries < 500)
            return;
        // Stopped before Act runs, since Act may open a dialog with an event loop of its own,
        // where another tick would call it again. The timer is still emitting its signal, so it is
        // deleted later rather than here.
        Timer->stop();
        Timer->deleteLater();
        if (!Modal) {
            ADD_FAILURE() << "no modal dialog opened";
            return;
        }
        Act(Modal);
    });
    Timer->start(10);
}

// Collects the texts of hidden widgets as well, and of a combo box every item, not just the
// current one. The first matching type decides how a widget is read.
std::vector<TShownText> ShownTexts(QWidget* Window) {
    std::vector<TShownText> Texts;
    // Empty texts are dropped, and a source without an object name goes by its class name.
    const auto Add = [&Texts](const QObject* Source, const QString& Text, const QFont& Font) {
        if (!Text.isEmpty())
            Texts.push_back({Source->objectName().isEmpty()
                                 ? QString::fromUtf8(Source->metaObject()->className())
                                 : Source->objectName(),
                             Text, Font});
    };
    Add(Window, Window->windowTitle(), QApplication::font());
    QList<QWidget*> Widgets = Window->findChildren<QWidget*>();
    // findChildren returns descendants only, so the window itself is added by hand.
    Widgets.prepend(Window);
    for (QWidget* W : Widgets) {
        if (auto* L = qobject_cast<QLabel*>(W))
            Add(L, L->text(), L->font());
        else if (auto* B = qobject_cast<QAbstractButton*>(W))
            Add(B, B->text(), B->font());
        else if (auto* E = qobject_cast<QLineEdit*>(W))
            Add(E, E->text() + E->placeholderText(), E->font());
        else if (auto* P = qobject_cast<QPlainTextEdit*>(W))
            Add(P, P->toPlainText(), P->font());
        else if (auto* T = qobject_cast<QTextEdit*>(W))
            Add(T, T->toPlainText(), T->font());
        else if (auto* C = qobject_cast<QComboBox*>(W)) {
            for (int I = 0; I < C->count(); ++I)
                Add(C, C->itemText(I), C->font());
        } else if (auto* G = qobject_cast<QGroupBox*>(W))
            Add(G, G->title(), G->font());
        else if (auto* Bar = qobject_cast<QTabBar*>(W)) {
            for (int I = 0; I < Bar->count(); ++I)
                Add(Bar, Bar->tabText(I), Bar->font());
        } else if (auto* Menus = qobject_cast<QMenuBar*>(W)) {
            // Goes one level down: the titles in the bar and the entries directly below them. A
            // title without a menu has a null menu().
            for (QAction* Top : Menus->actions()) {
                Add(Menus, Top->text(), Menus->font());
                if (QMenu* Menu = Top->menu())
                    for (QAction* Item : Menu->actions())
                        Add(Menu, Item->text(), Menu->font());
            }
        } else if (auto* View = qobject_cast<QAbstractItemView*>(W)) {
            // A view may have no model yet, and then has nothing to list.
            const QAbstractItemModel* Model = View->model();
            if (!Model)
                continue;
            for (int Column = 0; Column < Model->columnCount(); ++Column)
                Add(View, Model->headerData(Column, Qt::Horizontal).toString(), View->font());
            for (int Row = 0; Row < Model->rowCount(); ++Row)
                for (int Column = 0; Column < Model->columnCount(); ++Column)
                    Add(View, Model->index(Row, Column).data().toString(), View->font());
        }
    }
    return Texts;
}

// Goes by whole code points, so a character outside the basic plane is looked up once and not as
// two surrogates. Control characters such as line breaks have no glyph and are passed over. A
// character missing twice is listed twice.
QString MissingGlyphs(const QString& Text, const QFont& Font) {
    const QFontMetrics Metrics(Font);
    QString Missing;
    for (char32_t Code : Text.toUcs4())
        if (QChar::category(Code) != QChar::Other_Control && !Metrics.inFontUcs4(Code))
            Missing += QString::fromUcs4(&Code, 1);
    return Missing;
}

// Returns one line for each text that is wider than its place; an exact fit passes.
std::vector<std::string> CutTexts(QWidget* Window) {
    std::vector<std::string> Cut;
    const auto Check = [&Cut](const QWidget* W, const QString& Text, int Needed, int Has) {
        if (Needed > Has)
            Cut.push_back(W->objectName().toStdString() + ": " + Text.toStdString() + " (needs " +
                          std::to_string(Needed) + ", has " + std::to_string(Has) + ")");
    };
    for (QWidget* W : Window->findChildren<QWidget*>()) {
        // Asks whether the widget would show if the window did, so the window itself need not be
        // on screen, while the widgets of a hidden page are left out.
        if (!W->isVisibleTo(Window))
            continue;
        // A box 100 pixels wide with no margins and a frame of 2 leaves 100 - 4 - 2 * 2 = 92 for
        // the text. A password box is measured as empty, which also keeps its content out of the
        // report.
        if (auto* E = qobject_cast<QLineEdit*>(W)) {
            // QLineEdit keeps two pixels either side inside its frame and text margins.
            const int Room =
                E->contentsRect().width() - E->textMargins().left() - E->textMargins().right() - 4 -
                (E->hasFrame() ? 2 * E->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) : 0);
            const QString Shown = E->echoMode() == QLineEdit::Password ? QString() : E->text();
            Check(E, Shown, E->fontMetrics().horizontalAdvance(Shown), Room);
        } else if (auto* L = qobject_cast<QLabel*>(W)) {
            // A label that wraps can continue on the next line, so its width alone says nothing.
            if (!L->text().isEmpty() && !L->wordWrap())
                Check(L, L->text(), L->sizeHint().width(), L->width());
        } else if (auto* B = qobject_cast<QAbstractButton*>(W)) {
            if (B->text().isEmpty() || qobject_cast<QToolButton*>(B))
                continue;
            // The text as drawn (the mnemonic's '&' is not) and what the style puts around it;
            // a check box adds its indicator.
            QString Drawn = B->text();
            // Drops each '&' that no other '&' follows: "&Save" becomes "Save", and "A && B"
            // becomes "A & B", as drawn.
            Drawn.remove(QRegularExpression(QStringLiteral("&(?!&)")));
            int Around = 2 * B->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, B) +
                         2 * B->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, B);
            // A check box has no button frame, so its indicator and spacing replace the margins
            // instead of adding to them.
            if (qobject_cast<QCheckBox*>(B))
                Around = B->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, B) +
                         B->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, B);
            Check(B, B->text(), B->fontMetrics().horizontalAdvance(Drawn) + Around, B->width());
        } else if (auto* C = qobject_cast<QComboBox*>(W)) {
            // The size hint includes the arrow and, by default, room for the widest item, so the
            // current text named in the report need not be the one that is too wide.
            Check(C, C->currentText(), C->sizeHint().width(), C->width());
        }
    }
    return Cut;
}
