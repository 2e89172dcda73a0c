/*
 * Runs HTTPS GET requests through one reused libcurl handle, keeping the body in a string (get) or
 * writing it to a file (download). Both build a Transfer carrying the destination, the byte cap
 * and the cancel flag, plus a TransferWatchdog for downloads. perform locks the mutex, sets up the
 * handle and points libcurl's data, header and progress callbacks at that Transfer. The callbacks
 * stop a transfer by returning 0 or 1 after recording why, and perform reads that record to tell a
 * size, stall or rate limit from a cancel or a write failure.
 */
#include "update/HttpClient.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "runtime/UniqueFd.hpp"

namespace kalvora::update {

namespace {

// curl_global_init must run once per process before any handle is made; call_once keeps concurrent
// constructors from running it twice.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    // When curl_slist_append fails it returns null and leaves the old list intact, so only that
    // header is lost and the destructor still frees the rest.
    void add(const std::string& header) {
        if (curl_slist* next = curl_slist_append(list, header.c_str()))
            list = next;
    }
};

}  // namespace

HttpOptions HttpOptions::fromEnvironment() {
    HttpOptions options;
    // An empty value counts as unset, leaving the system's CA store in use.
    if (const char* ca = std::getenv(caFileVariable); ca != nullptr && ca[0] != '\0')
        options.caFile = ca;
    return options;
}

// Shared by perform and the three callbacks for one request; it lives on the caller's frame and
// reaches libcurl as the callbacks' user pointer.
struct HttpClient::Transfer {
    const std::atomic<bool>* cancel = nullptr;
    const Progress* progress = nullptr;
    std::chrono::steady_clock::time_point lastReport;
    // Where the body goes: memory or a file.
    std::string* body = nullptr;
    int fd = -1;
    std::uint64_t maxBytes = maxBodyBytes;
    // download() only: the stall and rate rules. A get() has its whole-request time-out instead.
    std::optional<TransferWatchdog> watchdog;
    HttpResult::Limit limit = HttpResult::Limit::none;
    int writeErrno = 0;
    // Body bytes accepted so far. It never exceeds maxBytes, which keeps maxBytes - bytes in
    // onData from wrapping.
    std::uint64_t bytes = 0;
    bool cancelled = false;

    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const std::size_t n = size * count;
        if (t.watchdog)
            t.watchdog->received(n, std::chrono::steady_clock::now());
        // Checked before the bytes go anywhere: a body without a Content-Length (or with a false
        // one) never puts more than maxBytes on the disk or in memory.
        if (n > t.maxBytes - t.bytes) {
            // With maxBytes 100 and 90 bytes taken, a 20-byte chunk is more than the 10 left and
            // is dropped whole. Returning 0 makes libcurl end the transfer, and perform reports it
            // as the size limit.
            t.limit = HttpResult::Limit::size;
            return 0;
        }
        if (t.fd >= 0) {
            std::size_t done = 0;
            // write may take only part of the chunk, so the loop retries the rest and restarts
            // after EINTR. A write that returns 0 is taken as a full disk (ENOSPC) so the loop
            // cannot spin.
            while (done < n) {
                const ssize_t w = ::write(t.fd, data + done, n - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    t.writeErrno = w < 0 ? errno : ENOSPC;
                    return 0;
                }
                done += static_cast<std::size_t>(w);
            }
        } else if (t.body != nullptr) {
            t.body->append(data, n);
        }
        // Counted only after the bytes are stored, so bytes matches what reached the file or
        // string.
        t.bytes += n;
        return n;
    }

    // Header bytes count as bytes for the stall rule: a server that is sending is not stalled.
    static std::size_t onHeader(char*, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const std::size_t n = size * count;
        if (t.watchdog)
            t.watchdog->received(n, std::chrono::steady_clock::now());
        return n;
    }

    // libcurl calls this often while bytes flow and about once a second while none do, which is
    // when the stall rule has to be asked.
    static int onProgress(void* self, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
        auto& t = *static_cast<Transfer*>(self);
        // A set cancel flag is checked before the watchdog; a non-zero return makes libcurl abort
        // with CURLE_ABORTED_BY_CALLBACK.
        if (t.cancel != nullptr && t.cancel->load()) {
            t.cancelled = true;
            return 1;
        }
        const auto clock = std::chrono::steady_clock::now();
        if (t.watchdog) {
            switch (t.watchdog->check(clock)) {
                case TransferWatchdog::Verdict::ok:
                    break;
                case TransferWatchdog::Verdict::stalled:
                    t.limit = HttpResult::Limit::stall;
                    return 1;
                case TransferWatchdog::Verdict::tooSlow:
                    t.limit = HttpResult::Limit::rate;
                    return 1;
            }
        }
        if (t.progress != nullptr && *t.progress) {
            // Reports come at most once per progressInterval (0.2 s) after lastReport, which
            // perform sets just before the transfer. Negative counts from libcurl are reported as
            // 0.
            if (clock - t.lastReport >= std::chrono::duration<double>(progressInterval)) {
                t.lastReport = clock;
                (*t.progress)(static_cast<std::uint64_t>(now < 0 ? 0 : now),
                              static_cast<std::uint64_t>(total < 0 ? 0 : total));
            }
        }
        return 0;
    }
};

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {
    initialiseCurlOnce();
    // A null handle is not reported here; perform checks for it on every request.
    handle_ = curl_easy_init();
}

HttpClient::~HttpClient() {
    if (handle_ != nullptr)
        curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HttpResult HttpClient::get(const std::string& url, const std::vector<std::string>& headers,
                           const std::atomic<bool>* cancel, std::size_t maxBytes) {
    std::string body;
    Transfer transfer;
    transfer.cancel = cancel;
    transfer.body = &body;
    // The caller can only lower the cap: asking for 64 MiB still gives maxBodyBytes, which is 16
    // MiB.
    transfer.maxBytes = std::min<std::uint64_t>(maxBytes, maxBodyBytes);
    HttpResult result = perform(url, headers, transfer);
    // The body is handed over only with a response; after a failure the partial body is dropped.
    if (result.response)
        result.response->body = std::move(body);
    return result;
}

HttpResult HttpClient::download(const std::string& url, const std::filesystem::path& file,
                                const Progress& progress, const std::atomic<bool>* cancel,
                                const DownloadLimits& limits) {
    // Created with mode 0600 and truncated, so bytes from an earlier attempt never mix with this
    // one. A failed transfer leaves its partly written file in place.
    runtime::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        HttpResult result;
        result.fileFailed = true;
        result.error = "無法建立下載檔案：" + std::string(std::strerror(errno));
        return result;
    }
    Transfer transfer;
    transfer.cancel = cancel;
    transfer.progress = &progress;
    transfer.fd = fd.get();
    transfer.maxBytes = limits.maxBytes;
    // A watchdog is given the start time before the request begins; its presence also tells
    // perform to skip libcurl's whole-request time-out.
    transfer.watchdog.emplace(limits, std::chrono::steady_clock::now());
    HttpResult result = perform(url, {}, transfer);
    // A download counts only once its bytes are on disk, so an fsync or close error turns the
    // response into fileFailed. EINVAL from fsync means the file cannot be synced and is ignored.
    if (result.response && ::fsync(fd.get()) != 0 && errno != EINVAL) {
        result.response.reset();
        result.fileFailed = true;
        result.error = "無法寫入下載檔案：" + std::string(std::strerror(errno));
    }
    // release() hands over the descriptor so that close's own error can be seen.
    if (result.response && ::close(fd.release()) != 0) {
        result.response.reset();
        result.fileFailed = true;
        result.error = "無法寫入下載檔案：" + std::string(std::strerror(errno));
    }
    return result;
}

HttpResult HttpClient::perform(const std::string& url, const std::vector<std::string>& headers,
                               Transfer& transfer) {
    // An easy handle must not be used from two threads at once; the lock also covers the reset and
    // the options set below.
    std::lock_guard lock(mutex_);
    HttpResult result;
    auto* curl = static_cast<CURL*>(handle_);
    if (curl == nullptr) {
        result.error = "curl_easy_init failed";
        return result;
    }
    // Clears the previous request's options while the handle keeps its open connections, so no
    // request inherits another's headers or callbacks.
    curl_easy_reset(curl);
    HeaderList list;
    for (const auto& h : headers)
        list.add(h);
    // No local cache sits between us and the release service, but a proxy might.
    list.add("Cache-Control: no-cache");
    // libcurl writes its failure text here; it is unset from the handle after the transfer because
    // it lives on this frame.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // Keeps libcurl from using signals for its time-outs, which a multithreaded program needs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // What is downloaded here is code that will run: never over plain HTTP, not even after a
    // redirect, and never from a server whose certificate does not verify.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.caFile)
        curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile->c_str());
    // Up to maxRedirects are followed, each limited to https by the protocol option above.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.userAgent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stallSeconds);
    // Without a watchdog, as in get(), the request ends after 60 s in all, or when under 1 byte
    // per second arrives for 60 s. A download has no overall limit.
    if (!transfer.watchdog) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, stallSeconds);
    }
    // A Content-Length above the limit ends the transfer before its body (onData enforces the
    // same limit on bodies that announce no length).
    curl_easy_setopt(
        curl, CURLOPT_MAXFILESIZE_LARGE,
        static_cast<curl_off_t>(std::min<std::uint64_t>(transfer.maxBytes, INT64_MAX)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    // libcurl leaves the progress callback off unless told otherwise. Cancel and the watchdog rely
    // on it even when no Progress is given.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    transfer.lastReport = std::chrono::steady_clock::now();

    // Blocks until the transfer ends. Every callback runs on this thread, which is why progress
    // reaches the caller on the calling thread.
    const CURLcode code = curl_easy_perform(curl);
    // Options point at this frame's buffers: drop them before returning.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    // A limit or cancel stops libcurl through a callback, so the code seen here is only a write or
    // abort error. The recorded limit is therefore checked first, then cancel, then a write
    // failure, and only then libcurl's own text. CURLE_FILESIZE_EXCEEDED comes from the
    // Content-Length check and is folded into the size limit.
    if (code != CURLE_OK) {
        if (code == CURLE_FILESIZE_EXCEEDED)
            transfer.limit = HttpResult::Limit::size;
        result.limit = transfer.limit;
        if (transfer.limit == HttpResult::Limit::size) {
            result.error = "response larger than " + std::to_string(transfer.maxBytes) + " bytes";
        } else if (transfer.limit == HttpResult::Limit::stall) {
            result.error = "no byte received in time";
        } else if (transfer.limit == HttpResult::Limit::rate) {
            result.error = "transfer too slow";
        } else if (transfer.cancelled || code == CURLE_ABORTED_BY_CALLBACK) {
            result.cancelled = true;
            result.error = "cancelled";
        } else if (transfer.writeErrno != 0) {
            result.fileFailed = true;
            result.error = "無法寫入下載檔案：" + std::string(std::strerror(transfer.writeErrno));
        } else {
            result.error = errorBuffer[0] != '\0' ? std::string(errorBuffer)
                                                  : std::string(curl_easy_strerror(code));
        }
        return result;
    }
    // An HTTP error status such as 404 still arrives here as a response, because failing on error
    // codes is not turned on; callers have to judge status.
    HttpResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
        response.contentType = type;
    if (char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr)
        response.effectiveURL = effective;
    response.bytes = transfer.bytes;
    result.response = std::move(response);
    return result;
}

}  // namespace kalvora::update
