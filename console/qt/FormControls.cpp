#include "console/qt/FormControls.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace qel::console {

TShape::TShape(QWidget* parent) : QWidget(parent) {}

void TShape::SetBrushColor(const QColor& color)
{
    if (color == brushColor_)
        return;
    brushColor_ = color;
    update();
}

void TShape::paintEvent(QPaintEvent*)
{
    // The largest circle that fits, centred; the pen sits inside it.
    const int diameter = std::min(width(), height()) - 1;
    const QRect circle((width() - 1 - diameter) / 2, (height() - 1 - diameter) / 2, diameter, diameter);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(brushColor_);
    painter.drawEllipse(circle);
}

void TShape::mousePressEvent(QMouseEvent* event)
{
    emit MouseDown(event->button(), event->modifiers());
}

TLabel::TLabel(QWidget* parent, const QString& caption) : QLabel(parent)
{
    // Report lines are shown as they arrive, never read as markup.
    setTextFormat(Qt::PlainText);
    SetCaption(caption);
}

void TLabel::SetCaption(const QString& caption)
{
    setText(caption);
    resize(sizeHint().width(), kHeight);
    emit CaptionChanged();
}

bool TLabel::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        event->ignore();
        return true;
    }
    return QLabel::event(event);
}

void TLabel::mouseDoubleClickEvent(QMouseEvent* event)
{
    QLabel::mouseDoubleClickEvent(event);
    emit DoubleClicked();
}

TComboBox::TComboBox(QWidget* parent, const QString& text) : QComboBox(parent)
{
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setEditText(text);
    connect(this, &QComboBox::activated, this, [this] {
        typed_ = false;
        emit Change();
    });
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] {
        typed_ = true;
        emit Change();
    });
}

void TComboBox::SetText(const QString& text)
{
    typed_ = true;
    setEditText(text);
}

void TComboBox::SetItemIndex(int index)
{
    typed_ = index < 0;
    setCurrentIndex(index);
}

// Qt selects the first entry put into an empty list and copies a changed
// current entry into the text; the console keeps the text the operator sees
// in both cases, so a filled list never overwrites a typed address.
void TComboBox::AppendItem(const QString& item)
{
    const QString text = currentText();
    addItem(item);
    if (currentText() != text)
        setEditText(text);
}

void TComboBox::SetItem(int index, const QString& item)
{
    const QString text = currentText();
    setItemText(index, item);
    if (currentText() != text)
        setEditText(text);
}

}  // namespace qel::console
