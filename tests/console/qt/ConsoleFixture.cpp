/*
 * Drives a console window for the tests. Read and CutTexts inspect its controls by name, Type
 * stands in for the operator's keyboard, and ConsoleTest builds the window against the fixture's
 * FakeService. MakeForm swaps the window's modal boxes for the prompts, answers and messages
 * lists, and it counts each line the command client delivers, so Deliver can wait until the
 * console has handled what was sent. SentLines ends a batch with a marker line and reads what the
 * console sent in order up to it. Tests call WaitConnected before relying on either.
 */
#include "tests/console/qt/ConsoleFixture.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

namespace qel::console::test {

namespace {

// Long enough that the poll never ticks by itself during a test.
constexpr std::chrono::hours kNoTick{24};

// SentLines sends this through the console's own connection. Lines arrive in order, so every line
// the console wrote before the marker is already at the service when the marker is.
constexpr char kMarker[] = "#end-of-test-lines";

QString Text(const QWidget* control)
{
    // Lamps read as their brush colour in QColor's "#rrggbb" form.
    if (const auto* lamp = qobject_cast<const TShape*>(control))
        return lamp->BrushColor().name();
    if (const auto* label = qobject_cast<const QLabel*>(control))
        return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(control))
        return button->text();
    if (const auto* edit = qobject_cast<const QLineEdit*>(control))
        return edit->text();
    if (const auto* combo = qobject_cast<const QComboBox*>(control))
        return combo->currentText();
    return "(no text)";
}

}  // namespace

QString Read(const TfrmQelCommandConsole& form, const QString& what)
{
    if (what == "title")
        return form.windowTitle();
    // section splits at the first colon: "led_Input:visible" gives name "led_Input" and detail
    // "visible". A bare "cbxInputAddr" leaves detail empty and falls through to Text.
    const QString name = what.section(':', 0, 0);
    const QString detail = what.section(':', 1);
    const auto* control = form.findChild<QWidget*>(name);
    // A missing control reads as "(no name)", so the failed comparison shows which name was asked
    // for.
    if (!control)
        return "(no " + name + ")";
    if (detail == "visible")
        return control->isHidden() ? "hidden" : "shown";
    if (detail == "enabled")
        return control->isEnabled() ? "yes" : "no";
    // On a control that is no button, "checked" reads "no". On one that is no combo box, "items"
    // reads as an empty text.
    if (detail == "checked") {
        const auto* button = qobject_cast<const QAbstractButton*>(control);
        return button && button->isChecked() ? "yes" : "no";
    }
    if (detail == "items") {
        const auto* combo = qobject_cast<const QComboBox*>(control);
        QStringList items;
        for (int i = 0; combo && i < combo->count(); ++i)
            items << combo->itemText(i);
        return items.join('|');
    }
    return Text(control);
}

QStringList CutTexts(const QWidget& window)
{
    QStringList cut;
    QList<const QWidget*> texts;
    for (const QWidget* control : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (control->isWindow() || control->isHidden())
            continue;
        const QString name = control->objectName();
        int needed = 0;
        // Labels need the width of their text in their own font, and buttons need their size
        // hint's width. Other controls need no width and are checked only against the window's
        // edge.
        if (const auto* label = qobject_cast<const QLabel*>(control)) {
            needed = label->fontMetrics().horizontalAdvance(label->text());
            texts << control;
        } else if (qobject_cast<const QAbstractButton*>(control)) {
            needed = control->sizeHint().width();
            texts << control;
        }
        if (control->width() < needed || !window.rect().contains(control->geometry()))
            cut << name;
    }
    // Each pair of labels and buttons is tested once, since j starts past i, and is reported as
    // "first/second" in the order found.
    for (qsizetype i = 0; i < texts.size(); ++i)
        for (qsizetype j = i + 1; j < texts.size(); ++j)
            if (texts[i]->geometry().intersects(texts[j]->geometry()))
                cut << texts[i]->objectName() + "/" + texts[j]->objectName();
    return cut;
}

void Type(QWidget* field, const QString& text)
{
    auto* edit = qobject_cast<QLineEdit*>(field);
    if (auto* combo = qobject_cast<QComboBox*>(field))
        edit = combo->lineEdit();
    edit->setText(text);
    // setText does not emit textEdited, which Qt keeps for the user's own edits, so it is emitted
    // here to reach the handlers that react to typing.
    emit edit->textEdited(text);
}

TfrmQelCommandConsole::Settings ConsoleTest::NoPollSettings()
{
    TfrmQelCommandConsole::Settings noPoll;
    noPoll.pollInterval = kNoTick;
    return noPoll;
}

void ConsoleTest::SetUp()
{
    MakeForm("127.0.0.1", QString::number(service.Port()));
}

void ConsoleTest::MakeForm(const QString& host, const QString& port)
{
    settings.host = host.toStdString();
    settings.port = port.toStdString();
    form = std::make_unique<TfrmQelCommandConsole>(settings);
    // Each prompt is recorded, and whilePromptOpen runs before an answer is chosen. A null first
    // answer is consumed and cancels. An empty list cancels without consuming anything.
    form->InputBox = [this](const QString& caption, const QString& prompt, const QString& defaultText) {
        prompts.append({caption, prompt, defaultText});
        if (whilePromptOpen)
            whilePromptOpen();
        if (answers.isEmpty() || answers.first().isNull()) {
            if (!answers.isEmpty())
                answers.removeFirst();
            return std::optional<QString>();
        }
        return std::optional<QString>(answers.takeFirst());
    };
    form->ShowMessage = [this](const QString& text) { messages.append(text); };
    handled_ = 0;
    QObject::connect(form->CommandClient, &LineClient::DataAvailable, form.get(), [this] { ++handled_; });
}

void ConsoleTest::WaitConnected()
{
    ASSERT_TRUE(service.WaitForClient());
    ASSERT_TRUE(QTest::qWaitFor([this] { return form->CommandClient->State() == TSocketState::wsConnected; },
                                kWaitMs));
    ASSERT_EQ(service.TakeLines(2), QStringList({"$SETTINGS", "$STATUS"}));
}

void ConsoleTest::Deliver(std::initializer_list<QByteArray> lines)
{
    // The target count is taken before sending: with 3 lines already handled and two to send, it
    // waits for 5.
    const int expected = handled_ + static_cast<int>(lines.size());
    for (const QByteArray& line : lines)
        service.SendLine(line);
    ASSERT_TRUE(QTest::qWaitFor([&] { return handled_ >= expected; }, kWaitMs));
}

QStringList ConsoleTest::SentLines()
{
    form->CommandClient->SendLine(kMarker);
    return service.LinesUntil(kMarker);
}

void ConsoleTest::Tick()
{
    form->Model().Tick();
}

void ConsoleTest::Act(const char* control, Gesture gesture)
{
    const ControlSpec* spec = FindControl(control);
    ASSERT_NE(spec, nullptr) << control;
    form->Model().Act(*spec, gesture);
}

void ConsoleTest::ShowConfiguration(bool advanced)
{
    // Triggering a checkable action flips it, so Advanced is triggered only when it differs from
    // the wanted state.
    if (form->mnuAdvanced->isChecked() != advanced)
        form->mnuAdvanced->trigger();
    form->mnuConfiguration->trigger();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), kWaitMs));
}

}  // namespace qel::console::test
