/*
 * Lets the dialog run without a window: the constructor seeds the controls from the dialog
 * template and registers the view with the dialog, and the user actions call the dialog's handlers
 * as a window system would. Work that Post queues, from any thread, waits in a mutex-guarded queue
 * until RunPosted or RunPostedUntil runs it on the test's thread. EndDialog and the destructor
 * share m_bDestroyed, so OnDestroy runs once at most. Timers map the view's own ids to the
 * dialog's event ids, and Tick fires each of them once.
 */
#include "FakeView.h"

#include "res/MainDialog.h"
#include "res/resource.h"

CFakeView::CFakeView(CVarum2TestDlg& dlg) : m_dlg(dlg) {
    // A window of the dialog's size on one screen of 1280 x 1024, with a panel at the top.
    placement.nLeft = 100;
    placement.nTop = 80;
    placement.nRight = 100 + 376;
    placement.nBottom = 80 + 262;
    screens.push_back({{0, 0, 1280, 1024}, {0, 24, 1280, 1000}});
    // The controls as the template makes them: their texts, all enabled.
    for (const ControlRecord& rec : g_mainDialog.controls) {
        if (rec.nId != IDC_STATIC) {
            texts[rec.nId] = rec.pszText != nullptr ? rec.pszText : u"";
            enabled[rec.nId] = true;
        }
    }
    // From here on the dialog calls this view; the destructor sets it back to null.
    m_dlg.SetView(this);
}

CFakeView::~CFakeView() {
    // A view never shown gets no OnDestroy, and one already ended by EndDialog gets no second one.
    if (m_bShown && !m_bDestroyed) {
        m_bDestroyed = true;
        m_dlg.OnDestroy();
    }
    m_dlg.SetView(nullptr);
}

void CFakeView::Show() {
    m_bShown = true;
    m_dlg.OnInitDialog();
}

void CFakeView::Click(int nId) {
    // An id not yet known is entered as enabled; a disabled control ignores the click.
    if (!enabled.emplace(nId, true).first->second) {
        return;
    }
    switch (nId) {
    case IDC_START:
        m_dlg.OnStartStop();
        break;
    case IDC_ON_TOP:
        checks[nId] = !checks[nId]; // it toggles itself before the click arrives
        m_dlg.OnClickedOnTop();
        break;
    case IDCANCEL:
        EndDialog(IDCANCEL);
        break;
    default:
        break;
    }
}

void CFakeView::ChooseItem(int nId, int nIndex) {
    SetCurSel(nId, nIndex);
    if (nId == IDC_SPEED) {
        m_dlg.OnSelChangeSpeed();
    }
}

void CFakeView::PressLogPath() {
    Post([this] { m_dlg.OnChooseLogFile(); });
}

void CFakeView::Close() {
    EndDialog(IDCANCEL);
}

void CFakeView::Tick() {
    // Iterates over a copy, because OnTimer may call KillTimer or SetTimer, which change
    // m_timerEvents.
    const auto running = m_timerEvents;
    for (const auto& [id, event] : running) {
        m_dlg.OnTimer(event);
    }
}

bool CFakeView::RunPostedUntil(const std::function<bool()>& pred,
                               std::chrono::milliseconds timeout) {
    // Wakes for posted work at once, and looks at pred at least every 10 ms: what it waits for
    // may come without a post (a count that another thread raises).
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::function<void()> fn;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_posted.wait_for(lock, std::chrono::milliseconds(10),
                                   [this] { return !m_queue.empty(); })) {
                // No work within 10 ms: the loop checks pred and the deadline again.
                continue;
            }
            fn = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Runs outside the lock, so fn may itself Post without deadlocking.
        fn();
    }
    return true;
}

void CFakeView::RunPosted() {
    for (;;) {
        std::function<void()> fn;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queue.empty()) {
                return;
            }
            fn = std::move(m_queue.front());
            m_queue.pop_front();
        }
        fn();
    }
}

void CFakeView::SetListItems(int nId, const std::vector<ListItem>& items) {
    lists[nId] = items;
    selections[nId] = -1;
}

int CFakeView::GetCurSel(int nId) {
    const auto it = selections.find(nId);
    return it != selections.end() ? it->second : -1;
}

void CFakeView::SetCurSel(int nId, int nIndex) {
    const int count = static_cast<int>(lists[nId].size());
    // An index out of range selects nothing; for example, -1 or 2 in a two-item list both store
    // -1.
    selections[nId] = nIndex >= 0 && nIndex < count ? nIndex : -1;
}

int CFakeView::SetTimer(int nIDEvent, int nMilliseconds) {
    // Ids start at 100 and are never reused, so a killed id stays gone.
    const int id = m_nNextTimer++;
    timers[id] = nMilliseconds;
    m_timerEvents[id] = nIDEvent;
    return id;
}

void CFakeView::ShowBox(const std::u16string& text, BoxKind kind) {
    boxes.push_back({text, kind, nWaitCursor > 0});
    if (onBox) {
        onBox(boxes.back());
    }
}

std::optional<std::u16string> CFakeView::AskSaveFile(const FileChoice& choice) {
    fileChoices.push_back(choice);
    // With no scripted answer left, the chooser acts as if cancelled.
    if (fileAnswers.empty()) {
        return std::nullopt;
    }
    auto answer = fileAnswers.front();
    fileAnswers.pop_front();
    return answer;
}

void CFakeView::EndDialog(int nResult) {
    if (!m_bDestroyed) {
        m_bDestroyed = true;
        m_dlg.OnDestroy();
    }
    // A second EndDialog only overwrites result.
    result = nResult;
}

void CFakeView::Post(std::function<void()> fn) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(fn));
    }
    m_posted.notify_all();
}

void CFakeView::KillTimer(int nTimer) {
    timers.erase(nTimer);
    m_timerEvents.erase(nTimer);
}
