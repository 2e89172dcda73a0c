/*
 * Runs one X11 screen capture on its own thread. startCapture() spawns the thread, and its
 * GrabLoop connects, finds the display and subscribes to DAMAGE, XFixes cursor and RandR events,
 * then reports success or failure back through mutex_ and changed_ before it starts looping.
 * Public calls leave their orders under mutex_: a stop flag, a new configuration or a pending
 * filter, with requested_ raised. They wake the thread through the Delivery eventfd, and the loop
 * publishes applied_ and changeResult_ when it has taken the order in. Frames and failures reach
 * the caller's executor as tasks that share Delivery. A session counter there silences tasks from
 * an older start or queued before a stop, and an in-flight count bounds the queue.
 */
#include "platform/x11/X11CaptureStream.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "platform/linux/GrabPacer.hpp"
#include "platform/x11/X11Connection.hpp"
#include "platform/x11/X11FrameGrabber.hpp"
#include "platform/x11/X11WindowExclusion.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/StageTrace.hpp"
#include "runtime/ThreadName.hpp"
#include "runtime/UniqueFd.hpp"

namespace kalvora::platform {

namespace {

// Largest width or height validate() accepts for the output picture; the smallest is 2.
constexpr int maximumOutputSide = 16384;
// Top of the fps range 1..240 that validate() enforces.
constexpr int maximumFps = 240;

// Owns an xcb event or reply, which xcb allocates with malloc, and releases it with std::free.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* raw) {
    return Reply<T>(raw, &std::free);
}

// Log text for a display: name, size, then position, e.g. a display named "HDMI-1", 1920x1080 at
// (1920, 0) gives "HDMI-1 1920x1080+1920+0".
std::string describe(const CaptureDisplay& display) {
    return display.name + " " + std::to_string(display.width) + "x" +
           std::to_string(display.height) + "+" + std::to_string(display.x) + "+" +
           std::to_string(display.y);
}

// Error text for an ID the server's monitor list does not contain; the ID appears in decimal.
std::string displayMissingText(std::uint32_t id) {
    return "找不到要擷取的顯示器（ID " + std::to_string(id) + "）";
}

}  // namespace

// What queued tasks share with the stream: they may run after the stream is gone.
struct X11CaptureStream::Delivery {
    // Executor that runs the frame and failure tasks; tasks may run inline or later, on another
    // thread.
    runtime::Executor queue;
    CaptureFrameHandler frames;
    CaptureFailureHandler failed;
    // Non-blocking eventfd that wakes the grab thread's poll(). Public calls, stops and every
    // finished frame task write to it. startCapture() refuses to start when it could not be
    // created.
    runtime::UniqueFd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};

    std::mutex mutex;  // guards session and inFlight
    // Raised by every start and stop: a queued task of an older session delivers nothing, so no
    // handler call starts once stopCapture() has returned.
    std::uint64_t session = 0;
    int inFlight = 0;  // frames posted whose task has not finished (or been dropped) yet

    // Adds 1 to the eventfd counter. The result is ignored, because poll() only needs the counter
    // non-zero to see it readable.
    void wakeUp() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
    }
    // True only while no start or stop has happened since the task that carries `of` was queued.
    bool current(std::uint64_t of) {
        std::lock_guard lock(mutex);
        return session == of;
    }
};

// The grab thread's own state: touched by no other thread.
class X11CaptureStream::GrabLoop {
  public:
    // `session` is the number startCapture() took for this run; every task the loop queues carries
    // it.
    GrabLoop(X11CaptureStream& stream, std::uint64_t session)
        : stream_(stream), session_(session) {}

    // Connects, finds the display and subscribes to changes; reports the outcome to startCapture().
    bool setUp() {
        {
            // Copies the filter and configuration under the lock. From here on the loop works on
            // its own copies, and later changes arrive only through takeOrders().
            std::lock_guard lock(stream_.mutex_);
            filter_ = stream_.filter_;
            configuration_ = stream_.configuration_;
        }
        // The fps is clamped to at least 1 so the division cannot be by zero, e.g. 30 fps gives an
        // interval of 1/30 s.
        pacer_.setFrameInterval(1.0 / std::max(configuration_.fps, 1));
        // The first frame of a start comes without a change.
        pacer_.damaged(runtime::Clocks::mediaSeconds());
        // Each failing step goes through finishStart(), so startCapture(), waiting on changed_,
        // wakes with the error and the state ended.
        auto opened = X11Connection::open(stream_.displayName_);
        if (auto* error = std::get_if<CaptureError>(&opened))
            return finishStart(*error);
        connection_ = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
        auto made = X11FrameGrabber::create(*connection_);
        if (auto* error = std::get_if<CaptureError>(&made))
            return finishStart(*error);
        grabber_ = std::move(std::get<std::unique_ptr<X11FrameGrabber>>(made));
        // On success findDisplay() also sets display_ and area_, which the damage filter and every
        // grab use.
        if (auto error = findDisplay(filter_.displayID))
            return finishStart(*error);
        // Created before the grabber is given a pointer to it; the member order makes the grabber
        // go first on destruction.
        exclusion_ = std::make_unique<X11WindowExclusion>(*connection_);
        exclusion_->setExcluded(filter_.excludedWindows);
        grabber_->setExclusion(exclusion_.get());

        xcb_connection_t* c = connection_->get();
        // One DAMAGE object on the whole root at raw-rectangle level: every changed rectangle
        // arrives as its own event, and drainEvents() keeps only those that touch area_.
        const xcb_damage_damage_t damage = xcb_generate_id(c);
        xcb_damage_create(c, damage, connection_->root(), XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        xcb_xfixes_select_cursor_input(c, connection_->root(),
                                       XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        // Screen, CRTC and output changes only mark the monitor list stale; the list is read again
        // on the loop's next pass.
        xcb_randr_select_input(c, connection_->root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        // The cursor may have changed between the grabber's first look and the subscription.
        grabber_->refreshCursor();
        // A connection that broke during any step above turns the start into an error instead of a
        // running loop.
        if (connection_->broken())
            return finishStart(CaptureError{X11Connection::connectionLostText});
        runtime::DiagLog::log("螢幕擷取開始: " + describe(display_) + " → " +
                              std::to_string(configuration_.width) + "x" +
                              std::to_string(configuration_.height) + " @" +
                              std::to_string(configuration_.fps) + "fps");
        return finishStart(std::nullopt);
    }

    // Each pass takes orders and drains events, then does three things: it reads the monitors
    // again when they are stale or every monitorCheckInterval, it polls the pointer when the
    // cursor is shown, and it grabs when the pacer says a frame is due and the queue has room. It
    // then sleeps until the next deadline or a wake-up. Returning ends the thread; errors go out
    // through fail().
    void run() {
        while (true) {
            if (!takeOrders())
                return;
            drainEvents();
            if (connection_->broken())
                return fail(CaptureError{X11Connection::connectionLostText});
            const double now = runtime::Clocks::mediaSeconds();
            // nextMonitorCheck_ starts at 0, so the first pass always checks.
            if (monitorsStale_ || now >= nextMonitorCheck_) {
                monitorsStale_ = false;
                nextMonitorCheck_ = now + monitorCheckInterval;
                if (auto error = followDisplay())
                    return fail(*error);
            }
            if (configuration_.showsCursor && now >= nextPointerPoll_) {
                nextPointerPoll_ = now + pointerPollInterval();
                pollPointer();
            }
            // With the queue full the due frame waits. A finished task's ticket writes the
            // eventfd, so the loop comes round again and retries.
            if (const auto due = pacer_.dueAt(); due && now >= *due && roomInQueue()) {
                if (auto error = grabAndDeliver(now))
                    return fail(*error);
            }
            sleepUntilSomethingHappens();
        }
    }

  private:
    // Publishes the start outcome and wakes startCapture(); true means the loop should go on to
    // run().
    bool finishStart(std::optional<CaptureError> error) {
        std::lock_guard lock(stream_.mutex_);
        stream_.startResult_ = error;
        stream_.state_ = error ? State::ended : State::running;
        stream_.changed_.notify_all();
        return !error;
    }

    // Adopts what the public calls asked for; false once the stream is to stop.
    bool takeOrders() {
        std::unique_lock lock(stream_.mutex_);
        if (stream_.stopRequested_)
            return false;
        // Equal counters mean no change request is outstanding. A configuration stored while the
        // stream was not running never raises requested_.
        if (stream_.applied_ == stream_.requested_)
            return true;
        // Taken out so that each pending filter is applied exactly once.
        std::optional<CaptureFilter> filter = std::exchange(stream_.pendingFilter_, std::nullopt);
        if (stream_.configurationChanged_) {
            stream_.configurationChanged_ = false;
            const CaptureConfiguration& next = stream_.configuration_;
            // A new size or cursor choice changes the picture itself: the receiver gets one at
            // once.
            if (next.width != configuration_.width || next.height != configuration_.height ||
                next.showsCursor != configuration_.showsCursor)
                pacer_.damaged(runtime::Clocks::mediaSeconds());
            if (next.fps != configuration_.fps)
                pacer_.setFrameInterval(1.0 / std::max(next.fps, 1));
            configuration_ = next;
        }
        // Records which request is being served. A request made while the lock is released leaves
        // requested_ ahead of applied_, and the next pass serves it.
        const std::uint64_t request = stream_.requested_;
        // The display lookup and the exclusion update make X round trips, so they run without the
        // lock and other threads reading state under mutex_ are not held up.
        lock.unlock();

        std::optional<CaptureError> result;
        if (filter) {
            // On a failed switch the old display keeps being captured, the filter is not adopted,
            // and the error goes back to the caller.
            if (filter->displayID != filter_.displayID) {
                if (auto error = findDisplay(filter->displayID)) {
                    result = error;
                } else {
                    pacer_.damaged(runtime::Clocks::mediaSeconds());
                    runtime::DiagLog::log("螢幕擷取切換顯示器: " + describe(display_));
                }
            }
            // Only a filter whose display was found is adopted, together with its exclusions; on
            // error the exclusions and filter_ stay as they were.
            if (!result) {
                // Other windows left out is another picture, even of a still screen.
                if (filter->excludedWindows != filter_.excludedWindows) {
                    exclusion_->setExcluded(filter->excludedWindows);
                    pacer_.damaged(runtime::Clocks::mediaSeconds());
                }
                filter_ = *filter;
            }
        }
        lock.lock();
        // The stream's copy mirrors only the filter in effect, so a rejected one is dropped.
        if (filter && !result)
            stream_.filter_ = filter_;
        stream_.changeResult_ = result;
        // Reaching `request` releases the waitForChange() of the call that made it.
        stream_.applied_ = request;
        stream_.changed_.notify_all();
        return true;
    }

    // Makes `id` the captured display; an error when the server does not list it.
    std::optional<CaptureError> findDisplay(std::uint32_t id) {
        // Two round trips; a missing reply from either is treated as a lost connection.
        auto monitors = connection_->monitors();
        auto rootSize = connection_->rootSize();
        if (!monitors || !rootSize)
            return CaptureError{X11Connection::connectionLostText};
        const auto found = std::find_if(monitors->begin(), monitors->end(),
                                        [id](const CaptureDisplay& d) { return d.id == id; });
        if (found == monitors->end())
            return CaptureError{displayMissingText(id)};
        // Clipped to the root, e.g. a monitor at x=1800, 400 wide, on a 1920-wide root gives an
        // area at x=1800, 120 wide. An empty area means the monitor lies wholly off the root.
        const X11Rect area = rectOf(*found, *rootSize);
        if (area.empty())
            return CaptureError{"顯示器 " + found->name + " 不在螢幕範圍內，無法擷取"};
        display_ = *found;
        area_ = area;
        return std::nullopt;
    }

    // The monitor may have been resized, moved or removed.
    std::optional<CaptureError> followDisplay() {
        const CaptureDisplay before = display_;
        const X11Rect beforeArea = area_;
        // findDisplay() leaves display_ and area_ untouched on failure. A broken connection is
        // reported as such; any other failure means the monitor is gone or off the root, and it
        // ends the capture as removed.
        if (auto error = findDisplay(display_.id)) {
            if (connection_->broken())
                return error;
            return CaptureError{"擷取中的顯示器 " + before.name + " 已移除"};
        }
        // A moved or resized area needs a fresh frame even if nothing was drawn.
        if (!(area_ == beforeArea))
            pacer_.damaged(runtime::Clocks::mediaSeconds());
        if (!(display_ == before))
            runtime::DiagLog::log("螢幕擷取的顯示器已變更: " + describe(before) + " → " +
                                  describe(display_));
        return std::nullopt;
    }
    // Reads every queued event without blocking. The event codes are each extension's base code
    // from checkExtensions() plus the event number.
    void drainEvents() {
        xcb_connection_t* c = connection_->get();
        const std::uint8_t damageNotify = connection_->damageFirstEvent() + XCB_DAMAGE_NOTIFY;
        const std::uint8_t cursorNotify =
            connection_->xfixesFirstEvent() + XCB_XFIXES_CURSOR_NOTIFY;
        const std::uint8_t screenChange =
            connection_->randrFirstEvent() + XCB_RANDR_SCREEN_CHANGE_NOTIFY;
        const std::uint8_t randrNotify = connection_->randrFirstEvent() + XCB_RANDR_NOTIFY;
        bool cursorChanged = false;
        const double now = runtime::Clocks::mediaSeconds();
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            auto event = reply(raw);
            // The top bit marks events sent with SendEvent; masking it lets those match too.
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == damageNotify) {
                const auto* damage =
                    reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
                const X11Rect changed{damage->area.x, damage->area.y, damage->area.width,
                                      damage->area.height};
                // Damage outside the captured monitor never causes a grab.
                if (changed.intersects(area_))
                    pacer_.damaged(now);
            } else if (type == cursorNotify) {
                cursorChanged = true;
            } else if (type == screenChange || type == randrNotify) {
                monitorsStale_ = true;
            }
        }
        // Any number of cursor notifications in one drain cost one refresh. A frame follows only
        // when the cursor is shown and the pointer is inside the area.
        if (cursorChanged) {
            grabber_->refreshCursor();
            if (configuration_.showsCursor && cursorNear())
                pacer_.damaged(now);
        }
    }

    // Uses the grabber's last known pointer position, in root coordinates.
    bool cursorNear() const { return area_.contains(grabber_->pointerX(), grabber_->pointerY()); }

    // One round trip per poll. A missing reply skips this poll, and an unchanged position causes
    // no frame.
    void pollPointer() {
        auto pointer = reply(xcb_query_pointer_reply(
            connection_->get(), xcb_query_pointer(connection_->get(), connection_->root()),
            nullptr));
        if (!pointer)
            return;
        if (pointer->root_x == grabber_->pointerX() && pointer->root_y == grabber_->pointerY())
            return;
        // Leaving the monitor counts too: the old picture still shows the cursor.
        const bool wasNear = cursorNear();
        grabber_->setPointerPosition(pointer->root_x, pointer->root_y);
        if (wasNear || cursorNear())
            pacer_.damaged(runtime::Clocks::mediaSeconds());
    }

    // Polls at the frame rate but no faster than fastestPointerPoll, e.g. 30 fps polls every 1/30
    // s and 120 fps every 1/60 s.
    double pointerPollInterval() const {
        return std::max(1.0 / configuration_.fps, fastestPointerPoll);
    }

    // E.g. a queueDepth of 2 allows two frames that are queued or still inside the handler.
    bool roomInQueue() const {
        std::lock_guard lock(stream_.delivery_->mutex);
        return stream_.delivery_->inFlight < configuration_.queueDepth;
    }

    std::optional<CaptureError> grabAndDeliver(double now) {
        auto grabbed = grabber_->grab(area_, configuration_);
        if (auto* error = std::get_if<CaptureError>(&grabbed)) {
            // The pacer is told of the failed attempt before anything else, so the next try is
            // timed from it.
            pacer_.grabFailed(now);
            if (connection_->broken())
                return *error;
            // Most likely the screen shrank under the monitor: look again before the next try.
            monitorsStale_ = true;
            // Once per run of failures: a lasting fault must not fill the log at the frame rate.
            if (!grabFailing_)
                runtime::DiagLog::log(std::string("螢幕擷取略過畫面: ") + error->description);
            grabFailing_ = true;
            return std::nullopt;
        }
        grabFailing_ = false;
        pacer_.grabbed(now);
        if (runtime::StageTrace::enabled())
            runtime::StageTrace::note("grab start_us=" + std::to_string(std::llround(now * 1e6)) +
                                      " end_us=" + std::to_string(runtime::StageTrace::nowUs()));
        // The tasks hold their own copy, so Delivery outlives the stream if they run after it is
        // destroyed.
        const std::shared_ptr<Delivery> delivery = stream_.delivery_;
        {
            std::lock_guard lock(delivery->mutex);
            ++delivery->inFlight;
        }
        // Leaves the count when the task is done with, or when the queue drops it unrun.
        std::shared_ptr<void> ticket(nullptr, [delivery](void*) {
            {
                std::lock_guard lock(delivery->mutex);
                --delivery->inFlight;
            }
            // Wakes the loop so a frame held back by roomInQueue() can go out now.
            delivery->wakeUp();
        });
        // The picture was taken at `now`: the grab request left right after it.
        delivery->queue([delivery, session = session_,
                         frame = std::get<SharedPixelBuffer>(std::move(grabbed)), now,
                         ticket = std::move(ticket)] {
            if (!delivery->current(session))
                return;
            // `now` is the capture time on the mediaSeconds clock.
            delivery->frames(frame, now);
        });
        return std::nullopt;
    }

    // Marks the stream ended, which releases any waitForChange() and lets startCapture() start
    // again. It then queues the failure handler, which is skipped when empty or when a stop or
    // restart came first, and the thread returns.
    void fail(const CaptureError& error) {
        runtime::DiagLog::log("螢幕擷取中止: " + error.description);
        {
            std::lock_guard lock(stream_.mutex_);
            stream_.state_ = State::ended;
            stream_.changed_.notify_all();
        }
        const std::shared_ptr<Delivery> delivery = stream_.delivery_;
        delivery->queue([delivery, session = session_, error] {
            if (!delivery->current(session))
                return;
            if (delivery->failed)
                delivery->failed(error);
        });
    }

    // The deadline is the earliest of the monitor check, the pointer poll (when the cursor is
    // shown) and the due frame. A due frame counts only while the queue has room, since only the
    // eventfd can free a slot. The wait rounds up, e.g. 4.2 ms left gives 5 ms, and it is 0 when
    // the deadline has passed.
    void sleepUntilSomethingHappens() {
        const double now = runtime::Clocks::mediaSeconds();
        double deadline = nextMonitorCheck_;
        if (configuration_.showsCursor)
            deadline = std::min(deadline, nextPointerPoll_);
        if (const auto due = pacer_.dueAt(); due && roomInQueue())
            deadline = std::min(deadline, *due);
        const int timeoutMs = static_cast<int>(std::ceil(std::max(deadline - now, 0.0) * 1000));
        // Flushes queued requests before sleeping, so the server acts on them while the thread
        // waits.
        xcb_flush(connection_->get());
        pollfd fds[2] = {{xcb_get_file_descriptor(connection_->get()), POLLIN, 0},
                         {stream_.delivery_->wake.get(), POLLIN, 0}};
        // Reading the eventfd resets its counter to 0, so the next poll() can block again.
        if (::poll(fds, 2, timeoutMs) > 0 && (fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t read =
                ::read(stream_.delivery_->wake.get(), &count, sizeof count);
        }
    }

    X11CaptureStream& stream_;
    const std::uint64_t session_;
    std::unique_ptr<X11Connection> connection_;
    std::unique_ptr<X11WindowExclusion> exclusion_;  // before the grabber: it holds a pointer to it
    std::unique_ptr<X11FrameGrabber> grabber_;
    CaptureFilter filter_;
    CaptureConfiguration configuration_;
    CaptureDisplay display_;
    X11Rect area_;
    // Placeholder interval; setUp() sets the real one from the configuration.
    GrabPacer pacer_{1.0 / 30};
    bool monitorsStale_ = false;
    bool grabFailing_ = false;
    // Both start at 0 so that the first pass checks the monitors and polls the pointer at once.
    double nextMonitorCheck_ = 0;
    double nextPointerPoll_ = 0;
};

// Only stores the handlers in the shared Delivery; no thread or connection exists until
// startCapture().
X11CaptureStream::X11CaptureStream(std::string displayName, CaptureFilter filter,
                                   CaptureConfiguration configuration, runtime::Executor queue,
                                   CaptureFrameHandler frames, CaptureFailureHandler failed)
    : displayName_(std::move(displayName)),
      delivery_(std::make_shared<Delivery>()),
      filter_(std::move(filter)),
      configuration_(configuration) {
    delivery_->queue = std::move(queue);
    delivery_->frames = std::move(frames);
    delivery_->failed = std::move(failed);
}

// stopCapture() joins the thread unless it runs on the grab thread itself, so the thread is still
// joinable here only in that case.
X11CaptureStream::~X11CaptureStream() {
    stopCapture();
    if (thread_.joinable())
        thread_.detach();  // only when the last owner let go on the grab thread
}

// E.g. 1x1000 fails (width under 2), 240 fps passes, 241 fails, and a queueDepth of 0 fails.
std::optional<CaptureError> X11CaptureStream::validate(const CaptureConfiguration& configuration) {
    if (configuration.width < 2 || configuration.height < 2 ||
        configuration.width > maximumOutputSide || configuration.height > maximumOutputSide)
        return CaptureError{"擷取設定無效：輸出尺寸 " + std::to_string(configuration.width) + "x" +
                            std::to_string(configuration.height) + " 超出範圍"};
    if (configuration.fps < 1 || configuration.fps > maximumFps)
        return CaptureError{"擷取設定無效：每秒畫面數 " + std::to_string(configuration.fps) +
                            " 超出範圍（1–" + std::to_string(maximumFps) + "）"};
    if (configuration.queueDepth < 1)
        return CaptureError{"擷取設定無效：佇列深度必須至少為 1（目前 " +
                            std::to_string(configuration.queueDepth) + "）"};
    return std::nullopt;
}

// Holds controlMutex_ throughout, so no update or stop can interleave with a start. Starting an
// already running stream succeeds with nothing done.
std::optional<CaptureError> X11CaptureStream::startCapture() {
    std::lock_guard control(controlMutex_);
    std::unique_lock lock(mutex_);
    if (state_ == State::running)
        return std::nullopt;
    if (auto error = validate(configuration_))
        return error;
    // A thread that ended on its own is still joinable. It is joined with mutex_ released, so it
    // can finish any step that takes that lock.
    if (thread_.joinable()) {
        lock.unlock();
        thread_.join();
        lock.lock();
    }
    std::uint64_t session = 0;
    {
        std::lock_guard deliveryLock(delivery_->mutex);
        // A new session number: tasks queued by earlier runs now deliver nothing.
        session = ++delivery_->session;
    }
    if (!delivery_->wake.valid())
        return CaptureError{"無法建立螢幕擷取執行緒的喚醒通道"};
    state_ = State::starting;
    stopRequested_ = false;
    startResult_.reset();
    pendingFilter_.reset();
    configurationChanged_ = false;
    // Discards the count of any request left unserved by an earlier run.
    applied_ = requested_;
    thread_ = std::thread([this, session] { run(session); });
    // Recorded so that stopCapture() can tell when a handler calls it on the grab thread.
    threadId_ = thread_.get_id();
    // Woken by finishStart(), which leaves starting for running or ended.
    changed_.wait(lock, [this] { return state_ != State::starting; });
    if (state_ == State::running)
        return std::nullopt;
    // On failure the thread has already returned after finishStart(); joining it leaves no
    // joinable thread behind.
    const std::optional<CaptureError> result = startResult_;
    lock.unlock();
    thread_.join();
    return result;
}

void X11CaptureStream::run(std::uint64_t session) {
    runtime::setCurrentThreadName(threadName);
    GrabLoop loop(*this, session);
    if (!loop.setUp())
        return;
    loop.run();
}

// The session is raised first, outside controlMutex_. From this moment no queued task delivers,
// even while another public call still holds the control lock.
void X11CaptureStream::stopCapture() {
    {
        std::lock_guard deliveryLock(delivery_->mutex);
        ++delivery_->session;
    }
    bool onGrabThread = false;
    {
        std::lock_guard lock(mutex_);
        // Matches when a handler run inline on the grab thread calls stop; such a call must
        // neither wait for controlMutex_ nor join.
        onGrabThread = std::this_thread::get_id() == threadId_;
    }
    // A handler run inline on the grab thread cannot wait for that thread: it ends on its own.
    std::unique_lock control(controlMutex_, std::defer_lock);
    if (!onGrabThread)
        control.lock();
    bool wasRunning = false;
    {
        std::lock_guard lock(mutex_);
        wasRunning = state_ == State::running;
        // takeOrders() sees the flag on the loop's next pass, and wakeUp() cuts the loop's poll()
        // short.
        stopRequested_ = true;
        changed_.notify_all();
    }
    delivery_->wakeUp();
    // On the grab thread the loop ends by itself at its next takeOrders(), and the state is left
    // as it is.
    if (onGrabThread || !thread_.joinable())
        return;
    thread_.join();
    // After the join the stream is idle, and a later startCapture() may run it again.
    std::lock_guard lock(mutex_);
    threadId_ = {};
    state_ = State::idle;
    if (wasRunning)
        runtime::DiagLog::log("螢幕擷取停止");
}

// The caller holds mutex_ through `lock`. The wait also ends when the stream stops running; it
// then returns no error even if the change was never applied.
std::optional<CaptureError> X11CaptureStream::waitForChange(std::unique_lock<std::mutex>& lock,
                                                            std::uint64_t request) {
    delivery_->wakeUp();
    changed_.wait(lock, [&] { return applied_ >= request || state_ != State::running; });
    if (applied_ >= request)
        return changeResult_;
    return std::nullopt;
}

// Validated before any lock is taken. The configuration is stored even when not running, and then
// takes effect at the next start.
std::optional<CaptureError> X11CaptureStream::updateConfiguration(
    const CaptureConfiguration& configuration) {
    if (auto error = validate(configuration))
        return error;
    std::lock_guard control(controlMutex_);
    std::unique_lock lock(mutex_);
    configuration_ = configuration;
    if (state_ != State::running)
        return std::nullopt;
    configurationChanged_ = true;
    return waitForChange(lock, ++requested_);
}

// When not running, the filter is only stored for the next start, where setUp() checks its
// display.
std::optional<CaptureError> X11CaptureStream::updateFilter(const CaptureFilter& filter) {
    std::lock_guard control(controlMutex_);
    std::unique_lock lock(mutex_);
    if (state_ != State::running) {
        filter_ = filter;
        return std::nullopt;
    }
    pendingFilter_ = filter;
    return waitForChange(lock, ++requested_);
}

}  // namespace kalvora::platform
