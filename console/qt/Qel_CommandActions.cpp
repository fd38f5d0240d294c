// What the model asks of the window: prompts, message boxes, sizes, and a
// call when its next wait ends.

#include <QInputDialog>
#include <QPointer>

#include <algorithm>
#include <chrono>

#include "console/qt/Qel_CommandConsole.h"

using qel::console::AskText;

void TfrmQelCommandConsole::Request(const qel::console::ViewRequest& request)
{
    if (const auto* ask = std::get_if<AskText>(&request))
        Prompt(*ask);
    else if (const auto* message = std::get_if<qel::console::ShowMessage>(&request))
        ShowMessage(QString::fromStdString(message->text));
    else if (const auto* size = std::get_if<qel::console::ResizeWindow>(&request))
        Resize(*size);
    ArmTimer();
}

/*
 * The box is modal to the window, as the poll stands still while it is open:
 * a window left usable beside it would look alive and poll nothing. It is
 * opened without a nested event loop and answers the model when it is
 * closed; closing the window (from the program or the desktop) cancels it.
 */
void TfrmQelCommandConsole::Prompt(const AskText& ask)
{
    const QString defaultText = QString::fromStdString(ask.defaultText);
    if (InputBox) {
        const std::optional<QString> text =
            InputBox(QString::fromStdString(ask.caption), QString::fromStdString(ask.label), defaultText);
        model->Answer(ask.prompt, text ? std::optional(text->toStdString()) : std::nullopt);
        return;
    }
    auto* box = new QInputDialog(this, Qt::Dialog);
    promptBox = box;
    box->setObjectName("PromptBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setWindowTitle(QString::fromStdString(ask.caption));
    box->setLabelText(QString::fromStdString(ask.label));
    box->setTextValue(defaultText);
    const qel::console::Prompt prompt = ask.prompt;
    connect(box, &QDialog::finished, this, [this, box, prompt](int result) {
        model->Answer(prompt, result == QDialog::Accepted ? std::optional(box->textValue().toStdString())
                                                           : std::nullopt);
        ArmTimer();
    });
    box->open();
    box->raise();
    box->activateWindow();
}

void TfrmQelCommandConsole::ArmTimer()
{
    const std::optional<qel::console::Clock::time_point> next = model->NextDeadline();
    if (!next) {
        Timer->stop();
        return;
    }
    using std::chrono::milliseconds;
    const auto wait = std::chrono::ceil<milliseconds>(*next - qel::console::Clock::now());
    Timer->start(static_cast<int>(std::clamp<milliseconds::rep>(wait.count(), 0, 24 * 60 * 60 * 1000)));
}
