/*
 * Builds the tutorial's text as a list of standalone HTML documents. Each entry passes a heading
 * and a body through page(), which adds the shared style and the document frame. The bodies are
 * fixed text except in the last two pages, which take addresses from the given links through
 * link() and mail_link(). The list order is the reading order, and the window works out its
 * progress from the list's length.
 */
#include "help/tutorial_pages.h"

namespace larkspan::help {

namespace {

// The style is embedded in each page because the views receive only an HTML string, with no base
// address to load a style sheet from. It must stay within Latin-1, since page() converts it with
// fromLatin1. Qt's rich-text view supports only part of CSS and has no flex layout, so the pages
// must read well without these rules.
const char* const kStyle = R"(
body { font-family: Arial, sans-serif; margin: 24px 32px; color: #222; }
h1, h2 { color: #333; }
p, ul, ol { font-size: 14px; line-height: 1.45; }
li { margin-bottom: 6px; }
b { color: #333; }
.links { display: flex; justify-content: space-around; margin-top: 20px; }
.links a { background-color: #4CAF50; color: white; border: none; padding: 10px 24px;
           font-size: 16px; cursor: pointer; text-decoration: none; border-radius: 4px; }
.links a:hover { background-color: #45a049; }
)";

// One complete page: the heading is also the document's title.
QString page(const QString& heading, int level, const QString& body) {
    // Level 2 makes h2 for both the opening and the closing tag. The heading is escaped, but the
    // body goes in as it is and must already be HTML. All four values go into one arg() call,
    // which does not search inserted text for markers, so a percent sign in the style or the body
    // stays as written.
    const QString h = QStringLiteral("h%1").arg(level);
    return QStringLiteral(
               "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
               "<title>%1</title><style>%2</style></head>\n<body>\n<%3>%1</%3>\n%4\n"
               "</body></html>\n")
        .arg(heading.toHtmlEscaped(), QString::fromLatin1(kStyle), h, body);
}

// The address is percent-encoded and then HTML-escaped, so that an ampersand or a quote in it
// cannot break the attribute. With new_context the web view is asked for a new window and answers
// with a LinkCatcher; without it the click arrives as an ordinary navigation request. Both ways
// end in the same open_link hook.
QString link(const QUrl& url, const QString& text, bool new_context = false) {
    return QStringLiteral("<a href=\"%1\"%2>%3</a>")
        .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(),
             new_context ? QStringLiteral(" target=\"_blank\" rel=\"noopener\"") : QString(),
             text.toHtmlEscaped());
}

// The text shown is the bare address; only the link target carries the mailto: prefix, one of the
// three schemes that open_url() lets through.
QString mail_link(const QString& address) {
    return link(QUrl(QStringLiteral("mailto:") + address), address);
}

}  // namespace

QStringList tutorial_pages(const HelpLinks& links) {
    // Each page is appended, so its place in this function is the index the window uses: the
    // welcome page is 0 and the last one is 10.
    QStringList pages;

    // The only page with a level 1 heading. Its text describes the window around it, with the
    // buttons below the page and the bar between them, so it has to follow changes to that layout.
    pages << page(QStringLiteral("Welcome to Larkspan Interactive Tutorial"), 1, QStringLiteral(R"(
<p>Larkspan is an FTP client that also keeps a remote folder up to date for you: point it at a
local folder and every file you save, delete or rename there is mirrored to the server the
moment it happens. This short tour shows you how to connect to a server, save your login so you
never type it again, and start mirroring a folder. Use <b>Next</b> and <b>Previous</b> below to
move through the pages; the bar in the middle shows how far you are.</p>
<p>Let's get started!</p>)"));

    // A raw string ends at the first closing parenthesis directly followed by a double quote, so
    // that pair must not occur inside the text. Quotes and line breaks need no escaping.
    pages << page(QStringLiteral("Menu Bar"), 2, QStringLiteral(R"(
<p>The menu bar at the top of the main window holds three menus.</p>
<ul>
<li><b>File</b>
  <ul>
  <li><b>New Tab</b> opens another session tab, ready for its own connection.</li>
  <li><b>Close Tab</b> removes the tab you are looking at.</li>
  <li><b>Close All Tabs</b> removes every tab at once.</li>
  </ul></li>
<li><b>View</b>
  <ul>
  <li><b>Larkspan</b> opens the upload window: pick a connected session, then send files or
  whole folders with <b>Select Files</b> and <b>Select Folders</b>, or drop them onto the
  window's drop area. The window also shows that server's folders.</li>
  <li><b>Credential Manager</b> lists your saved logins.</li>
  <li><b>Folder Manager</b> lists your folder pairs (a local folder and the remote folder that
  mirrors it).</li>
  <li><b>Notification Manager</b> sets which messages appear in the log, which appear as
  notifications, and how repeated messages are merged.</li>
  </ul></li>
<li><b>Help</b>
  <ul>
  <li><b>About</b> tells you what Larkspan is and how to reach us.</li>
  <li><b>Donate</b> shows how to support the project.</li>
  <li><b>Tutorial</b> opens this tour again, whenever you need it.</li>
  </ul></li>
</ul>)"));

    pages << page(QStringLiteral("Tabs"), 2, QStringLiteral(R"(
<p>Each tab is one FTP session with its own connection, its own remote folder tree and its own
log, so you can work with several servers side by side.</p>
<ul>
<li>Click the <b>+</b> button beside the tabs to open a new tab; it is named
"Session 1", "Session 2" and so on.</li>
<li>Click a tab's header to switch to it.</li>
<li>Right-click a tab's header and choose <b>Rename Tab</b> to give it a name of your own.</li>
<li>Each tab has a close button on its header. Closing a tab only takes it out of view: its
connection and any folder it mirrors keep working until you quit Larkspan.</li>
</ul>)"));

    // The port, the number of attempts and the button labels are plain text here, so a change to
    // them in the program has to be repeated by hand.
    pages << page(QStringLiteral("Connecting to an FTP Server"), 2, QStringLiteral(R"(
<p>The <b>Credentials</b> box on the left of a tab holds the login, the <b>Connection</b> box on
the right connects with it.</p>
<ol>
<li>Type the server into <b>Host</b>. Add a port after a colon (ftp.example.org:2121) if
the server does not listen on port 21.</li>
<li>Type your <b>Username</b> and <b>Password</b>. The password is hidden as you type.</li>
<li>Click <b>Save Credentials</b>. The login is kept on this computer, with the password stored
protected, and appears in the saved-credentials drop-down as user@@host.</li>
<li>Pick the login in the saved-credentials drop-down and click <b>Connect</b>. Larkspan tries
three times before it gives up; the button then reads <b>Disconnect</b>, and the server's folders
appear under <b>Remote Folders</b>. Double-click a folder to list it again.</li>
</ol>
<p>Once you have saved a quick connect (see Quick Connect), <b>Quick Connect Now</b> connects
and starts mirroring in a single click.</p>)"));

    // The arrow is written as an HTML entity, which keeps the source text in plain ASCII.
    pages << page(QStringLiteral("Credential Manager"), 2, QStringLiteral(R"(
<p>Open it from <b>View</b> &rarr; <b>Credential Manager</b> or with the button of the same name
below a tab's log.</p>
<ul>
<li>The table lists every saved login with its <b>Host</b>, its <b>Username</b> and its
<b>Password</b>, which is always shown masked.</li>
<li><b>Add Credential</b> saves a new login.</li>
<li>Select a row and use <b>Edit Selected</b> to change it, for instance after a password
change on the server.</li>
<li><b>Delete Selected</b> removes the selected logins after you confirm.</li>
</ul>)"));

    pages << page(QStringLiteral("Folder Manager"), 2, QStringLiteral(R"(
<p>A folder pair links a folder on this computer with a folder on the server. Open the manager
from <b>View</b> &rarr; <b>Folder Manager</b>, with the button below a tab's log, or by choosing
"2 - Add Folder" in a tab's folder drop-down.</p>
<ul>
<li>The table lists each pair's <b>Name</b>, <b>Remote Path</b> and <b>Local Path</b>.</li>
<li><b>Add Folder</b> asks for a name and both folders; the remote folder can be picked from the
server's folder tree.</li>
<li><b>Edit Selected</b> and <b>Delete Selected</b> change or remove the selected pairs.</li>
</ul>
<p>To mirror a folder by hand, connect, pick a pair in the folder drop-down (or select a folder
under <b>Remote Folders</b>) and press <b>Monitor Selected Folder</b>, then choose the local
folder to watch; Larkspan starts the choice in the pair's local folder. From then on every new
or changed file is uploaded into the remote folder and checked by its size, deleted files are
deleted on the server and renamed files are renamed there. Press the button again to stop.</p>)"));

    // The page on connecting to a server sends readers here by this heading, so a new heading has
    // to be changed there too.
    pages << page(QStringLiteral("Quick Connect"), 2, QStringLiteral(R"(
<p>A quick connect is a saved login together with a local folder and the remote folder that
mirrors it. It connects, loads the folders and starts mirroring in one step.</p>
<ol>
<li>Pick a saved login and a folder pair in the tab, then click <b>Save Quick Connect</b>.</li>
<li>Choose it in the quick-connect drop-down at the top of the <b>Connection</b> box, shown as
user@host | local folder | remote folder.</li>
<li>Click <b>Quick Connect Now</b>. When the button reads <b>Disconnect Now</b>, Larkspan is
connected and mirroring; click it again to stop mirroring and disconnect.</li>
</ol>
<p>The <b>+</b> button beside the drop-down opens the chosen quick connect in a new tab. The
<b>Quick Connect Manager</b> button below the log lists, edits and deletes quick connects.</p>)"));

    pages << page(QStringLiteral("Logging"), 2, QStringLiteral(R"(
<p>Every tab writes what it does to its log area: connecting, files queued, uploads confirmed,
errors. Each line starts with the date and time.</p>
<ul>
<li><b>Save Log</b> writes the log to a text file of your choice.</li>
<li>The <b>Log</b> check box above the log section shows or hides it; <b>Folders</b> and
<b>Connections and Credentials</b> do the same for the other sections.</li>
<li>Which messages reach the log, which appear as notifications and which are merged into
one is set in the <b>Notification Manager</b> (menu <b>View</b>). A change there applies to
every tab with its next message.</li>
</ul>)"));

    pages << page(QStringLiteral("System Tray Icon"), 2, QStringLiteral(R"(
<p>Larkspan keeps an icon in the system tray and shows important messages, such as a confirmed
upload, as notifications next to it. Click the icon to bring the main window back. Right-click
it for its menu:</p>
<ul>
<li><b>Open</b> shows the main window.</li>
<li><b>Quick Connect</b> lists your quick connects: choose one to connect and start mirroring in
a tab of its own, or, while it runs, disconnect it (and close its tab if you like).</li>
<li><b>Managers</b> opens the Quick Connect, Folder and Credential Managers.</li>
<li><b>Toggle Notifications</b> switches the notifications off and on again.</li>
<li><b>Quit</b> ends Larkspan, and with it every connection and every mirrored folder.</li>
</ul>)"));

    // The text promises the social links on the next page, so this page must stay directly before
    // the last one. The link shows the address in readable form, while its target is fully
    // encoded.
    pages << page(
        QStringLiteral("About"), 2,
        QStringLiteral("<p>Larkspan is made by Korvane. To hear about new versions and our "
                       "other programs, visit our web site at %1 and follow us on our "
                       "social-media channels, listed on the next page.</p>")
            .arg(link(links.maker_site, links.maker_site.toString())));

    QString buttons;
    // The list's order is the order of the buttons in the row. An empty list leaves the row empty
    // and the page still valid.
    for (const HelpLinks::Social& social : links.social_pages)
        buttons += QStringLiteral("  ") + link(social.url, social.label, true) + QLatin1Char('\n');
    // One arg() call fills all three markers. With chained calls, an address containing %2F would
    // have its %2 taken for the second marker. The buttons are already HTML, so they go in without
    // further escaping.
    pages << page(QStringLiteral("Korvane"), 2,
                  QStringLiteral(R"(
<p><i>Small tools for the problems that cost you time every day.</i></p>
<p>Our programs start with a problem someone brought to us: a folder that had to be copied to a
server by hand after every change, a login typed for the hundredth time, a message lost among
a thousand others. Larkspan grew out of exactly those.</p>
<p>We keep listening. If something in Larkspan gets in your way, or you have an idea for a tool
you wish existed, write to us at %1. Visit us at %2.</p>
<div class="links">
%3</div>)")
                      .arg(mail_link(links.support_email),
                           link(links.maker_site, links.maker_site.toString()), buttons));
    return pages;
}

}  // namespace larkspan::help
