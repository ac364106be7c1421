#pragma once

#include <QDialog>
#include <QHash>
#include <QWidgetAction>

class QAction;
class QActionGroup;
class QStackedWidget;
class QToolBar;

namespace TBK {

class Account;
class AccountState;
class TamberlyGui;

/// A page-selecting tool-bar entry: a text-under-icon button in the tool bar, a plain
/// menu item in its overflow menu.
class ToolButtonAction : public QWidgetAction
{
    Q_OBJECT
public:
    ToolButtonAction(const QIcon &icon, const QString &text, QObject *parent);
    QWidget *createWidget(QWidget *parent) override;
};

/**
 * The settings window: a tool bar that selects one page of a stack, one account page
 * per account (left, the newest first), then the General and Network pages at the
 * right edge. Follows the account manager as accounts come and go.
 *
 * `gui` is the GUI controller (not owned, may be null): the log-window shortcuts (F12,
 * Ctrl+L), the window's activation and the account pages' folder changes and folder
 * openings reach it.
 */
class SettingsDialog : public QDialog
{
    Q_OBJECT
    Q_PROPERTY(QWidget *currentPage READ currentPage NOTIFY currentPageChanged)
public:
    explicit SettingsDialog(TamberlyGui *gui, QWidget *parent = nullptr);
    ~SettingsDialog() override;

    QWidget *currentPage() const;
    QToolBar *toolBar() const { return _toolBar; }
    QStackedWidget *stack() const { return _stack; }
    static QString toolBarIconText(Account *account, int width);

signals:
    void styleChanged();
    void onActivate();
    void currentPageChanged();
    /// Passed on from the account pages for the GUI controller.
    void folderChanged();
    void openFolderAlias(const QString &alias);

public slots:
    void showFirstPage();
    void showIssuesList(TBK::AccountState *account);
    void slotSwitchPage(QAction *action);
    void slotAccountAvatarChanged();
    void slotAccountDisplayNameChanged();
    void accountAdded(TBK::AccountState *accountState);
    void accountRemoved(TBK::AccountState *accountState);

protected:
    void changeEvent(QEvent *) override;
    void accept() override;
    void reject() override;

private:
    void customizeStyle();
    QAction *makeToolBarAction(const QString &iconPath, const QString &text);
    int toolBarLabelWidth() const;

    QActionGroup *_actionGroup;
    QHash<QAction *, QWidget *> _actionForPage;
    QHash<Account *, QAction *> _actionForAccount;
    QToolBar *_toolBar;
    QStackedWidget *_stack;
};

} // namespace TBK
