#pragma once

#include <QDialog>
#include <QUrl>

class QLabel;
class QPushButton;

// A small fixed-size help dialog: a centred text and two buttons; the dialog is made taller
// than asked where the text would not fit otherwise. "Yes" opens the dialog's web
// page in the desktop's browser and leaves the dialog open; "OK" closes it.
class LarkspanHelpDialog : public QDialog {
    Q_OBJECT

  public:
    LarkspanHelpDialog(QWidget* parent, const QString& title, const QSize& size,
                       const QString& text, const QUrl& page);

    const QUrl page;
    QLabel* text_label = nullptr;
    QPushButton* yes_button = nullptr;
    QPushButton* ok_button = nullptr;
};

// "About": what the program does, where the tutorial is and how to reach support; "Yes" opens
// the product's page.
class LarkspanAboutDialog : public LarkspanHelpDialog {
    Q_OBJECT

  public:
    explicit LarkspanAboutDialog(QWidget* parent = nullptr);
    static QString text();
};

// "Donate": a thank-you and an invitation; "Yes" opens the donation page.
class LarkspanDonateDialog : public LarkspanHelpDialog {
    Q_OBJECT

  public:
    explicit LarkspanDonateDialog(QWidget* parent = nullptr);
    static QString text();
};
