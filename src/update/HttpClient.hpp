#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update/TransferWatchdog.hpp"

namespace kalvora::update {

struct HttpOptions {
    // Trust only this CA file instead of the system's. Production never sets it by itself: it
    // comes from the caller, or from the environment variable KALVORA_UPDATE_CA_FILE when that is
    // set (tests and benchmarks against a server on 127.0.0.1 with a certificate made for them).
    std::optional<std::filesystem::path> caFile;
    std::string userAgent = "Kalvora-Teacher";

    static constexpr const char* caFileVariable = "KALVORA_UPDATE_CA_FILE";
    static HttpOptions fromEnvironment();
};

struct HttpResponse {
    long status = 0;
    std::string contentType;
    std::string effectiveURL;  // after redirects
    std::string body;          // get() only
    std::uint64_t bytes = 0;   // body bytes received
};

// A response, or why there is none.
struct HttpResult {
    // Which limit ended a transfer that had no response.
    enum class Limit {
        none,
        size,   // the body (or its announced Content-Length) is larger than allowed
        stall,  // download(): no byte for DownloadLimits::stallTimeout
        rate,   // download(): too few bytes in a DownloadLimits::rateWindow
    };

    std::optional<HttpResponse> response;
    std::string error;  // the transfer's failure when there is no response
    bool cancelled = false;
    // download(): the file could not be written (disk full, ...); `error` holds the text.
    bool fileFailed = false;
    Limit limit = Limit::none;
};

// HTTPS only, certificate and host name verified, redirects followed (to HTTPS only). A get()
// gives up when connecting takes 60 s or the request as a whole takes 60 s; a download() under
// its DownloadLimits: a size cap, a stall time-out and a minimum rate, however long a large
// download takes as a whole. Calls from several threads are serialised; one handle is reused so
// that consecutive requests share a connection.
class HttpClient {
  public:
    // Bytes received and expected (0 while the total is unknown).
    using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

    static constexpr long stallSeconds = 60;
    static constexpr double progressInterval = 0.2;
    static constexpr std::size_t maxBodyBytes = 16u << 20;
    static constexpr long maxRedirects = 10;

    explicit HttpClient(HttpOptions options = HttpOptions::fromEnvironment());
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A GET whose body is kept in memory (at most maxBytes, never more than maxBodyBytes); the
    // whole request may take at most stallSeconds.
    HttpResult get(const std::string& url, const std::vector<std::string>& headers,
                   const std::atomic<bool>* cancel = nullptr, std::size_t maxBytes = maxBodyBytes);
    // A GET whose body goes to `file` (created or truncated). `progress` is called at most every
    // progressInterval seconds, on the calling thread. A body beyond limits.maxBytes is refused
    // (from its Content-Length before a byte is written, or as soon as it grows past it); the
    // stall and rate rules of TransferWatchdog end a transfer that stops or dribbles.
    HttpResult download(const std::string& url, const std::filesystem::path& file,
                        const Progress& progress, const std::atomic<bool>* cancel = nullptr,
                        const DownloadLimits& limits = {});

  private:
    struct Transfer;
    HttpResult perform(const std::string& url, const std::vector<std::string>& headers,
                       Transfer& transfer);

    HttpOptions options_;
    std::mutex mutex_;  // one transfer at a time on the handle
    void* handle_ = nullptr;
};

}  // namespace kalvora::update
