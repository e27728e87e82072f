/*
 * Drives ShareConfigDialog the way a user would: fields are filled, boxes ticked and buttons
 * clicked, then the dialog's getters, warnings and focus are checked. Form finds the controls by
 * their translated texts, and the save() helper shows the dialog, presses save and returns the
 * warning, if there was one. init() prepares a folder and a file for each row, and cleanup() drops
 * the fixture and restores the language. One case carries accepted values on into ShareManager and
 * reads them back from its file; the last ones measure the section icon and take screenshots.
 */
#include <QtTest>

#include "shareuitestsupport.h"
#include "uitestsupport.h"
#include "webserverfixture.h"

#include "ui/share/icongroupbox.h"
#include "ui/share/shareconfigdialog.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionGroupBox>

using ShareUi::translated;

namespace {

// The dialog's controls, found by what the user reads on them.
struct Form
{
    // The texts are looked up once, in the language in use now, so a Form has to be built under
    // the same language as its dialog. The eye button is matched by its tooltip instead of its
    // text.
    explicit Form(ShareConfigDialog *d)
        : dialog(d)
        , name(ShareUi::editWithPlaceholder(d, translated("例如：设计素材、文档中心、投递箱")))
        , path(ShareUi::editWithPlaceholder(d, translated("请选择要共享的本地磁盘目录")))
        , password(ShareUi::editWithPlaceholder(d, translated("请输入数字 PIN 码或自定义访问密码")))
        , protect(ShareUi::childWithText<QCheckBox>(
              d, translated("开启访问密码保护 (未输入正确密码前禁止查看目录内容与下载投递)")))
        , readOnly(ShareUi::childWithText<QRadioButton>(
              d, translated("只读模式 (默认 - 仅允许局域网设备/网页浏览、预览与下载)")))
        , dropBox(ShareUi::childWithText<QRadioButton>(
              d, translated("投递箱模式 (DropBox - 允许局域网设备直接向此文件夹投递/上传文件)")))
        , save(ShareUi::childWithText<QPushButton>(d, translated("保存配置")))
        , cancel(ShareUi::childWithText<QPushButton>(d, translated("取消")))
        , browse(ShareUi::childWithText<QPushButton>(d, translated("浏览...")))
        , eye(ShareUi::childWith<QPushButton>(d, translated("显示/隐藏密码"), [](QPushButton *b) { return b->toolTip(); }))
    {
    }
    // validation() checks this before it touches a control, so a text changed in the dialog shows
    // up as a failed check and not as a null pointer being used.
    bool complete() const { return name && path && password && protect && readOnly && dropBox && save && cancel && browse && eye; }

    // Plain pointers into the dialog's widget tree: Form owns nothing and must not outlive the
    // dialog. The tests declare the dialog before its Form, so the dialog is destroyed after it.
    ShareConfigDialog *dialog;
    QLineEdit *name;
    QLineEdit *path;
    QLineEdit *password;
    QCheckBox *protect;
    QRadioButton *readOnly;
    QRadioButton *dropBox;
    QPushButton *save;
    QPushButton *cancel;
    QPushButton *browse;
    QPushButton *eye;
};

// Rows name a kind of path instead of a path because QtTest fills the table before init() runs,
// when there is no fixture directory yet. pathFor() turns the kind into a path inside the test.
enum class PathKind { Empty, Folder, File, Missing, FolderWithBlanks };

} // namespace

// Test columns store their values through Qt's metatype system, which has to know the enum. The
// macro specialises a Qt template, so it stands at global scope, after the unnamed namespace is
// closed.
Q_DECLARE_METATYPE(PathKind)

class TestShareConfigDialog : public QObject
{
    Q_OBJECT

    std::unique_ptr<WebServerFixture> m_f;

    // The last part doubles as the share name the dialog is expected to propose. Valid only
    // between init() and cleanup(), while m_f is set.
    QString folder() const { return m_f->dir + "/Design Assets"; }
    QString pathFor(PathKind kind) const
    {
        switch (kind) {
        case PathKind::Empty: return QString();
        case PathKind::Folder: return folder();
        case PathKind::File: return folder() + "/readme.txt";
        // Nothing creates this one, so it is a well-formed path to a folder that isn't there.
        case PathKind::Missing: return m_f->dir + "/gone";
        case PathKind::FolderWithBlanks: return "  " + folder() + "  ";
        }
        return QString();
    }

    // Shows the dialog, presses save; the message shown (empty when none) and whether
    // the dialog accepted.
    QString save(Form &form, bool *accepted, QWidget **focus = nullptr)
    {
        // Must exist before the click: the warning comes up and is answered while click() is still
        // running, and its title and text are read from here afterwards.
        ShareUi::MessageBoxAnswerer answerer;
        form.dialog->show();
        // A dialog that stays open keeps the result Rejected, so accepted becomes true only if
        // this click closed it through accept().
        form.save->click();
        *accepted = form.dialog->result() == QDialog::Accepted;
        // focusWidget() gives the child that last received focus inside the dialog, so it doesn't
        // depend on the window being the active one.
        if (focus)
            *focus = form.dialog->focusWidget();
        // QCOMPARE leaves its function with a plain return, which a function returning QString
        // can't have; the lambda gives it a void one. A mismatch still fails the test, but save()
        // carries on to its own return.
        if (answerer.count() > 0)
            [&] { QCOMPARE(answerer.titles.first(), translated("提示")); }();
        return answerer.count() ? answerer.texts.first() : QString();
    }

private Q_SLOTS:
    void initTestCase() { UiTest::applyAppLook(); }
    void init()
    {
        // Each row gets its own fixture, so shares saved by one case are not in the way of the
        // next. folder() builds its path from m_f, so this line has to come first.
        m_f = WebServerFixture::forNextCase();
        QVERIFY(QDir().mkpath(folder()));
        // Opening for writing is enough to create the empty file that PathKind::File points to.
        QFile file(folder() + "/readme.txt");
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    void cleanup()
    {
        m_f.reset();
        ShareUi::useLanguage(QStringLiteral("zh_CN"));
    }

    void validation_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<PathKind>("path");
        QTest::addColumn<bool>("protect");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message"); // empty: accepted
        QTest::addColumn<int>("focus");       // 0 name, 1 path, 2 password
        QTest::newRow("blank name") << "   " << PathKind::Folder << false << "" << "请输入共享名称！" << 0;
        // Name, path and password are all wrong in this row; only the message about the name may
        // appear, which pins the order of the checks.
        QTest::newRow("name is checked first") << "" << PathKind::Missing << true << "" << "请输入共享名称！" << 0;
        QTest::newRow("no folder") << "Docs" << PathKind::Empty << false << "" << "请选择有效的本地目录！" << 1;
        QTest::newRow("a file is no folder") << "Docs" << PathKind::File << false << "" << "请选择有效的本地目录！" << 1;
        QTest::newRow("missing folder") << "Docs" << PathKind::Missing << false << "" << "请选择有效的本地目录！" << 1;
        QTest::newRow("path is checked before the password")
            << "Docs" << PathKind::Missing << true << "" << "请选择有效的本地目录！" << 1;
        // Three blanks count as no password, although the field isn't empty.
        QTest::newRow("protected without password")
            << "Docs" << PathKind::Folder << true << "   " << "已启用密码保护，请输入访问密码！" << 2;
        // An empty message stands for acceptance, and -1 tells validation() to skip the focus
        // check.
        QTest::newRow("protected with password") << "Docs" << PathKind::Folder << true << " 1234 " << "" << -1;
        QTest::newRow("open share") << "Docs" << PathKind::Folder << false << "" << "" << -1;
        // The two blanks on either side of the path must be dropped before the folder is looked
        // up, or the row would end in the path warning.
        QTest::newRow("blanks around the path") << " Docs " << PathKind::FolderWithBlanks << false << "" << "" << -1;
    }
    void validation()
    {
        QFETCH(QString, name);
        QFETCH(PathKind, path);
        QFETCH(bool, protect);
        QFETCH(QString, password);
        QFETCH(QString, message);
        QFETCH(int, focus);
        ShareConfigDialog dialog;
        Form form(&dialog);
        QVERIFY(form.complete());
        form.name->setText(name);
        form.path->setText(pathFor(path));
        form.protect->setChecked(protect);
        form.password->setText(password);

        bool accepted = false;
        QWidget *focused = nullptr;
        QCOMPARE(save(form, &accepted, &focused), message);
        QCOMPARE(accepted, message.isEmpty());
        if (focus >= 0) {
            // The index picks the field to be corrected, so 1 means the path edit. The outer
            // parentheses keep the macro from splitting its arguments at the commas inside the
            // braces.
            QCOMPARE(focused, (QList<QWidget *>{form.name, form.path, form.password}.at(focus)));
            QVERIFY(dialog.isVisible());
        }
    }

    void valuesAsTheCallerReadsThem()
    {
        ShareConfigDialog dialog;
        Form form(&dialog);
        form.name->setText("  Design  ");
        form.path->setText("  " + folder() + " ");
        form.dropBox->setChecked(true);
        form.protect->setChecked(true);
        form.password->setText("  pin 42 ");
        bool accepted = false;
        QCOMPARE(save(form, &accepted), QString());
        QVERIFY(accepted);
        // Name and path come back trimmed, the password does not. That differs from the check on
        // saving, which treats a password made only of blanks as missing.
        QCOMPARE(dialog.shareName(), QStringLiteral("Design"));
        QCOMPARE(dialog.localPath(), folder());
        QVERIFY(dialog.allowUpload());
        QVERIFY(dialog.requiresPassword());
        QCOMPARE(dialog.password(), QStringLiteral("  pin 42 ")); // as typed
    }

    void passwordLeftInADisabledField()
    {
        ShareConfigDialog dialog;
        Form form(&dialog);
        // The protect box governs both the field and its eye button, so the two are checked
        // together before and after each switch.
        QVERIFY(!form.password->isEnabled()); // a new dialog starts unprotected
        QVERIFY(!form.eye->isEnabled());
        form.protect->setChecked(true);
        QVERIFY(form.password->isEnabled() && form.eye->isEnabled());
        form.password->setText("secret");
        form.protect->setChecked(false);
        QVERIFY(!form.password->isEnabled());
        QVERIFY(form.password->styleSheet().contains("#f1f5f9"));
        // Unticking the box disables the field but keeps its text. A caller therefore has to go by
        // requiresPassword(); a non-empty password() alone doesn't mean the share is protected.
        QCOMPARE(dialog.password(), QStringLiteral("secret"));
        QVERIFY(!dialog.requiresPassword());
    }

    void eyeShowsAndHidesThePassword()
    {
        ShareConfigDialog dialog;
        Form form(&dialog);
        // The eye button is disabled until protection is on, and click() on a disabled button does
        // nothing.
        form.protect->setChecked(true);
        QCOMPARE(form.password->echoMode(), QLineEdit::Password);
        form.eye->click();
        QCOMPARE(form.password->echoMode(), QLineEdit::Normal);
        form.eye->click();
        QCOMPARE(form.password->echoMode(), QLineEdit::Password);
    }

    void editShowsTheShare_data()
    {
        QTest::addColumn<bool>("allowUpload");
        QTest::addColumn<bool>("requiresPassword");
        // The four rows cover every combination of the two flags, so neither control can be wired
        // to the other's value unnoticed.
        QTest::newRow("read-only, open") << false << false;
        QTest::newRow("drop-box, protected") << true << true;
        QTest::newRow("read-only, protected") << false << true;
        QTest::newRow("drop-box, open") << true << false;
    }
    void editShowsTheShare()
    {
        QFETCH(bool, allowUpload);
        QFETCH(bool, requiresPassword);
        // Passing a SharedFolder selects edit mode, while a path or no argument selects add mode.
        // The id has no control on the form; it only travels through to shareId() for the caller's
        // update.
        TransferProtocol::SharedFolder share;
        share.id = "id-1";
        share.name = "Docs";
        share.localPath = folder();
        share.allowUpload = allowUpload;
        share.requiresPassword = requiresPassword;
        share.password = requiresPassword ? "1234" : "";
        ShareConfigDialog dialog(share);
        Form form(&dialog);
        QCOMPARE(dialog.windowTitle(), translated("配置共享权限与安全"));
        QVERIFY(dialog.isEditMode());
        QCOMPARE(dialog.shareId(), QStringLiteral("id-1"));
        QCOMPARE(form.name->text(), QStringLiteral("Docs"));
        QCOMPARE(form.path->text(), folder());
        QCOMPARE(form.dropBox->isChecked(), allowUpload);
        // Both radio buttons are checked, as exactly one of them has to be on for either value of
        // allowUpload.
        QCOMPARE(form.readOnly->isChecked(), !allowUpload);
        QCOMPARE(form.protect->isChecked(), requiresPassword);
        QCOMPARE(form.password->isEnabled(), requiresPassword);
        QCOMPARE(form.eye->isEnabled(), requiresPassword);
        QCOMPARE(dialog.password(), share.password);
    }

    void addWithAFolderProposesItsName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        // These folders are not created by the test, so the proposed name has to come from the
        // text of the path.
        QTest::newRow("plain") << "/srv/media/Photos" << "Photos";
        // Taking whatever follows the last slash would propose an empty name here.
        QTest::newRow("ending in a separator") << "/srv/media/Photos/" << "Photos";
        QTest::newRow("Chinese name") << "/srv/资料/设计素材" << "设计素材";
    }
    void addWithAFolderProposesItsName()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        ShareConfigDialog dialog(path);
        Form form(&dialog);
        QCOMPARE(dialog.windowTitle(), translated("添加共享文件夹"));
        QVERIFY(!dialog.isEditMode());
        // The path is shown in the platform's own separators but otherwise unchanged; a trailing
        // separator stays in the field even though the name ignores it.
        QCOMPARE(form.path->text(), QDir::toNativeSeparators(path));
        QCOMPARE(form.name->text(), name);
        QVERIFY(form.readOnly->isChecked());
        QVERIFY(!form.protect->isChecked());
    }

    void browsingFillsABlankName_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("name");
        QTest::newRow("blank name takes the folder's") << "  " << "Design Assets";
        QTest::newRow("a typed name stays") << "Mine" << "Mine";
    }
    void browsingFillsABlankName()
    {
        QFETCH(QString, typed);
        QFETCH(QString, name);
        ShareConfigDialog dialog;
        Form form(&dialog);
        form.name->setText(typed);
        // An existing folder in the field is where the chooser is expected to open, which the
        // callback checks below.
        form.path->setText(m_f->dir);
        bool chooserSeen = false;
        // The chooser is modal and keeps click() from returning, so it has to be answered from a
        // timer that fires in the chooser's own event loop.
        QTimer answer;
        connect(&answer, &QTimer::timeout, &dialog, [&] {
            auto *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            // The timer repeats every 10 ms: early ticks find no chooser yet, and ticks after the
            // first answer must not accept it a second time.
            if (!chooser || chooserSeen)
                return;
            chooserSeen = true;
            QCOMPARE(chooser->windowTitle(), translated("选择要共享的本地文件夹"));
            QCOMPARE(QDir(chooser->directory()).absolutePath(), QDir(m_f->dir).absolutePath());
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object, which doesn't apply C++ access rules.
            chooser->selectFile(folder());
            QMetaObject::invokeMethod(chooser, "accept");
        });
        answer.start(10);
        dialog.show();
        form.browse->click();
        QVERIFY(chooserSeen);
        // cleanPath() evens out the separators, as the field may hold them in native form.
        QCOMPARE(QDir::cleanPath(form.path->text()), folder());
        QCOMPARE(form.name->text(), name);
    }

    void cancellingTheChooserChangesNothing()
    {
        ShareConfigDialog dialog;
        Form form(&dialog);
        form.path->setText(m_f->dir);
        QTimer answer;
        // Needs no flag as in the browsing test, because rejecting on more than one tick does no
        // harm to what is checked.
        connect(&answer, &QTimer::timeout, &dialog, [] {
            if (auto *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget()))
                chooser->reject();
        });
        answer.start(10);
        dialog.show();
        form.browse->click();
        // The path keeps its earlier value and the blank name stays blank; a folder's name is
        // filled in only after a choice is accepted.
        QCOMPARE(form.path->text(), m_f->dir);
        QCOMPARE(form.name->text(), QString());
    }

    // The caller's part: an accepted dialog goes to ShareManager, and the share reads
    // back from the registry file as the user set it.
    void savedThroughTheShareRegistry()
    {
        // Only the path is given. The share name is left to the dialog's proposal, which must
        // reappear as "Design Assets" once the registry is read back.
        ShareConfigDialog add(folder());
        Form form(&add);
        form.protect->setChecked(true);
        form.password->setText(" 2468 ");
        bool accepted = false;
        QCOMPARE(save(form, &accepted), QString());
        QVERIFY(accepted);
        QString error;
        QVERIFY2(m_f->shares->addShare(add.shareName(), add.localPath(), add.allowUpload(), add.requiresPassword(),
                                       add.password(), &error),
                 qPrintable(error));

        // A second manager on the same ini file has nothing in memory from the first, so what it
        // lists must have been written to disk. It is given the same protection object as the
        // fixture's manager.
        ShareManager reloaded(m_f->dir + "/Halcyonbridge.ini", m_f->protection.get());
        QCOMPARE(reloaded.shares().size(), 1);
        TransferProtocol::SharedFolder share = reloaded.shares().first();
        QCOMPARE(share.name, QStringLiteral("Design Assets"));
        QCOMPARE(share.localPath, folder());
        QVERIFY(!share.allowUpload);
        QVERIFY(share.requiresPassword);
        // The dialog handed over " 2468 " with its blanks, yet "2468" opens the share, so the
        // blanks are dropped on the registry's side.
        QVERIFY(reloaded.checkAccess(share.id, "2468"));
        QVERIFY(!reloaded.checkAccess(share.id, "1111"));

        ShareConfigDialog edit(share);
        Form editForm(&edit);
        editForm.name->setText("Drop here");
        editForm.dropBox->setChecked(true);
        editForm.protect->setChecked(false);
        QCOMPARE(save(editForm, &accepted), QString());
        QVERIFY(accepted);
        // The update is found by the id that passed through the dialog. No path is handed over, so
        // an edit can change the name, mode and password but not the folder.
        QVERIFY(reloaded.updateShare(edit.shareId(), edit.shareName(), edit.allowUpload(), edit.requiresPassword(),
                                     edit.password(), &error));
        ShareManager again(m_f->dir + "/Halcyonbridge.ini", m_f->protection.get());
        share = again.findShare(edit.shareId());
        QCOMPARE(share.name, QStringLiteral("Drop here"));
        QVERIFY(share.allowUpload);
        QVERIFY(!share.requiresPassword);
        // With protection off, an empty password is enough.
        QVERIFY(again.checkAccess(share.id, QString()));
    }

    // The icon sits in the room the title leaves for it: 16 x 16, 2 pixels into the
    // title's box and centred on it.
    void sectionIconSitsBeforeItsTitle()
    {
        const QString svg = m_f->dir + "/mark.svg";
        QFile file(svg);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'>"
                   "<rect width='16' height='16' fill='#ff0000'/></svg>");
        file.close();
        // A subclass is needed to call initStyleOption(), which is protected. With it the test
        // asks the style for the title's rectangle, taking the style sheet set below into account.
        struct Probe : IconGroupBox
        {
            using IconGroupBox::IconGroupBox;
            QRect labelRect()
            {
                QStyleOptionGroupBox option;
                initStyleOption(&option);
                return style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, this);
            }
        } box(svg, QStringLiteral("共享基本信息"));
        box.setStyleSheet("QGroupBox { margin-top: 10px; padding-top: 14px; background: #ffffff; }"
                          "QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0 4px; }");
        box.resize(300, 120);
        // The leading blanks are added by IconGroupBox and make the room in which the icon is
        // drawn.
        QCOMPARE(box.title(), QStringLiteral("      共享基本信息"));
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        const QImage shot = box.grab().toImage();
        // Grows into the bounding box of all pure red pixels. Uniting with the initial null
        // rectangle yields the other one, so the first hit sets the start. Red occurs only in the
        // SVG; the box itself is styled white.
        QRect red;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (shot.pixelColor(x, y) == QColor(Qt::red))
                    red |= QRect(x, y, 1, 1);
        const QRect label = box.labelRect();
        QVERIFY(label.isValid());
        QCOMPARE(red.size(), QSize(16, 16));
        QCOMPARE(red.left(), label.left() + 2);
        // Integer division settles odd leftovers: a title box 21 high leaves 5 pixels, and the
        // icon starts 2 below its top. Image pixels match widget coordinates only at a device
        // pixel ratio of 1.
        QCOMPARE(red.top(), label.top() + (label.height() - 16) / 2);
    }

    void screenshots_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("Chinese") << "zh_CN";
        QTest::newRow("English") << "en";
        QTest::newRow("Japanese") << "ja";
        QTest::newRow("Traditional Chinese") << "zh_TW";
        QTest::newRow("Vietnamese") << "vi";
        QTest::newRow("Korean") << "ko";
    }
    void screenshots()
    {
        QFETCH(QString, language);
        // Set before the dialogs are built, so that their texts and the later lookups in Form use
        // the same language.
        ShareUi::useLanguage(language);

        ShareConfigDialog add;
        UiTest::saveScreenshot(&add, ShareUi::shotName("shareconfig_add", language));

        TransferProtocol::SharedFolder share;
        share.id = "id";
        // Long values in mixed scripts show how the fields cope with text wider than they are.
        share.name = "设计素材 Design Assets 2024";
        share.localPath = "/home/user/Documents/Projects/客户资料/Design Assets 2024/Final";
        share.allowUpload = true;
        share.requiresPassword = true;
        share.password = "1234";
        ShareConfigDialog edit(share);
        UiTest::saveScreenshot(&edit, ShareUi::shotName("shareconfig_edit", language));

        Form form(&add);
        ShareUi::MessageBoxAnswerer answerer;
        // Runs while the warning is on screen, which is the only time it can be captured, since it
        // is gone once click() returns.
        answerer.onShown = [language](QMessageBox *box) {
            UiTest::saveScreenshot(box, ShareUi::shotName("shareconfig_warning", language));
        };
        form.save->click();
        // The untouched add dialog has a blank name, so the name warning comes first. Comparing
        // the whole list also proves that no second box followed.
        QCOMPARE(answerer.texts, QStringList{translated("请输入共享名称！")});
    }
};

QTEST_MAIN(TestShareConfigDialog)
#include "tst_shareconfigdialog.moc"
