#include "help/help_dialogs.h"

#include "help/help_links.h"
#include "help/url_opener.h"
#include "platform/ui/dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using larkspan::help::help_links;

LarkspanHelpDialog::LarkspanHelpDialog(QWidget* parent, const QString& title, const QSize& size,
                                       const QString& text, const QUrl& page_url)
    : QDialog(parent), page(page_url) {
    setWindowTitle(title);

    text_label = new QLabel(text, this);
    // The texts carry build settings (the support address): never read them as markup.
    text_label->setTextFormat(Qt::PlainText);
    text_label->setWordWrap(true);
    text_label->setAlignment(Qt::AlignCenter);

    yes_button = new QPushButton(QStringLiteral("&Yes"), this);
    ok_button = new QPushButton(QStringLiteral("&OK"), this);
    connect(yes_button, &QPushButton::clicked, this, [this] {
        // Without a browser that opens, the user still gets the address.
        if (!larkspan::help::open_url(page)) {
            larkspan::ui::dialogs().information(
                this, windowTitle(),
                QStringLiteral("No web browser could be opened. The address is:\n\n") +
                    page.toDisplayString());
        }
    });
    connect(ok_button, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_label);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(yes_button);
    buttons->addWidget(ok_button);
    layout->addLayout(buttons);

    // A fixed size; taller where the desktop's font needs more lines for the whole text.
    setFixedSize(size.width(), std::max(size.height(), heightForWidth(size.width())));
}

// text() is evaluated before the base is constructed, so it must not use widgets or members.
LarkspanAboutDialog::LarkspanAboutDialog(QWidget* parent)
    : LarkspanHelpDialog(parent, QStringLiteral("About"), QSize(400, 300), text(),
                         help_links().product_page) {}

QString LarkspanAboutDialog::text() {
    return QStringList{
        QStringLiteral("This is an FTP application that not only works like a normal FTP client "
                       "but also allows you to set an observer on a folder so that you can upload "
                       "files as soon as a change is detected."),
        QStringLiteral("For more information, check out the Tutorial in the Help menu."),
        QStringLiteral("For support, email us at ") + help_links().support_email + QLatin1Char('.'),
        QStringLiteral("Thank you for your support and for downloading Korvane:Larkspan!")}
        .join(QStringLiteral("\n\n"));
}

LarkspanDonateDialog::LarkspanDonateDialog(QWidget* parent)
    : LarkspanHelpDialog(parent, QStringLiteral("Donate"), QSize(400, 200), text(),
                         help_links().donation_page) {}

QString LarkspanDonateDialog::text() {
    return QStringList{
        QStringLiteral("Thank you for considering a donation!"),
        QStringLiteral("You do not have to donate, as this program is free and we will continue "
                       "to provide free programs and projects for the public, but your donation "
                       "is greatly appreciated if you still choose to."),
        QStringLiteral("Thank you for supporting us by downloading the program!"),
        QStringLiteral("We appreciate it over at Korvane.")}
        .join(QStringLiteral("\n\n"));
}
