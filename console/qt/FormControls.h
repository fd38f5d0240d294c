#pragma once
// The few controls of the console window that Qt Widgets lacks: round lamps,
// labels that size themselves to their text and report double clicks, and
// editable combo boxes that remember whether a list entry is selected.

#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

namespace qel::console {

// The lamp colours, as RGB.
inline const QColor clWhite{0xFF, 0xFF, 0xFF};
inline const QColor clLime{0x00, 0xFF, 0x00};
inline const QColor clGreen{0x00, 0x80, 0x00};
inline const QColor clRed{0xFF, 0x00, 0x00};

// A round lamp: the largest circle that fits, a black outline filled with the
// brush colour, white until something colours it.
class TShape : public QWidget {
    Q_OBJECT
public:
    explicit TShape(QWidget* parent);

    QColor BrushColor() const { return brushColor_; }
    void SetBrushColor(const QColor& color);

signals:
    // Any mouse button pressed on the lamp, with the modifier keys held.
    void MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QColor brushColor_ = clWhite;
};

// A label of plain text only, as wide as its text at a fixed height. Its
// hint is kept but not shown: of the form's controls only the lamps show
// theirs.
class TLabel : public QLabel {
    Q_OBJECT
public:
    TLabel(QWidget* parent, const QString& caption);

    QString Caption() const { return text(); }
    // Sets the text and makes the label exactly as wide as the new text.
    void SetCaption(const QString& caption);

    static constexpr int kHeight = 13;

signals:
    void DoubleClicked();
    void CaptionChanged();

protected:
    bool event(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// An editable combo box: free text plus a list. ItemIndex
// is the selected list entry, -1 once the operator types free text. Change is
// the operator's change (a picked entry or typed text), never a change made
// from code.
class TComboBox : public QComboBox {
    Q_OBJECT
public:
    TComboBox(QWidget* parent, const QString& text);

    QString Text() const { return currentText(); }
    // Sets the text from code; no entry counts as selected afterwards.
    void SetText(const QString& text);
    int ItemIndex() const { return typed_ ? -1 : currentIndex(); }
    void SetItemIndex(int index);
    // Append or replace a list entry; the text shown stays as it was.
    void AppendItem(const QString& item);
    void SetItem(int index, const QString& item);

signals:
    void Change();

private:
    bool typed_ = true;
};

}  // namespace qel::console
