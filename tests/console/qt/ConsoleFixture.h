#pragma once
// A console window pointed at a FakeService, with its poll ticks and its
// modal boxes in the test's hands: prompts are answered, messages recorded.

#include <QList>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>

#include "console/qt/Qel_CommandConsole.h"
#include "tests/console/qt/FakeService.h"

// Failure messages show texts as text, line ends escaped.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << QString(text).replace("\r", "\\r").replace("\n", "\\n").toStdString() << '"';
}

namespace qel::console::test {

// What a test reads of a control, by "name" or "name:detail": the text of a
// label, button, edit or combo box, or a lamp's colour ("#00ff00"); the
// details "visible" ("shown"/"hidden"), "enabled" and "checked" ("yes"/"no") and "items" (a
// combo box's list joined by "|"); "title" is the window's caption.
QString Read(const TfrmQelCommandConsole& form, const QString& what);

// The texts of the window that are not shown whole: a label or button too
// narrow for its text, a control over the window's edge, or two texts on top
// of each other ("name", "name/other").
QStringList CutTexts(const QWidget& window);

// A control of the window by its name.
template <class Control>
Control* Find(const TfrmQelCommandConsole& form, const char* name)
{
    return form.findChild<Control*>(name);
}

// Types text into a field as the operator would, replacing what it held.
void Type(QWidget* field, const QString& text);

// Names a parameterised test after its case's name.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& tested)
{
    return tested.param.name;
}

class ConsoleTest : public ::testing::Test {
protected:
    struct Prompt {
        QString caption;
        QString prompt;
        QString defaultText;
    };

    void SetUp() override;
    // Makes the window with settings; it connects to host and port (the
    // service by default).
    void MakeForm(const QString& host, const QString& port);
    // Waits for the connection and its opening "$SETTINGS" and "$STATUS".
    void WaitConnected();
    // Sends report lines and waits until the console has handled them.
    void Deliver(std::initializer_list<QByteArray> lines);
    // The lines the console has sent since the last call.
    QStringList SentLines();
    // Opens the Configuration layout, with Advanced checked or not, and shows
    // the window.
    void ShowConfiguration(bool advanced);
    // A poll tick now.
    void Tick();
    // The operator's gesture on the control of that name, as the window
    // hands it to the model (whether or not the control is shown).
    void Act(const char* control, Gesture gesture);

    FakeService service;
    // The model's settings for the next MakeForm: no poll by itself (ticks
    // are direct calls of Tick).
    TfrmQelCommandConsole::Settings settings = NoPollSettings();
    std::unique_ptr<TfrmQelCommandConsole> form;
    QList<Prompt> prompts;
    // The answers of the next prompts; a null text, or none left, cancels.
    QStringList answers;
    // Runs inside each prompt, while it is open.
    std::function<void()> whilePromptOpen;
    // The texts of the message boxes shown, in order.
    QStringList messages;

private:
    static TfrmQelCommandConsole::Settings NoPollSettings();

    int handled_ = 0;
};

}  // namespace qel::console::test
