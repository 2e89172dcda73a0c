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
    std::optional<HttpResponse> response;
    std::string error;  // the transfer's failure when there is no response
    bool cancelled = false;
    // download(): the file could not be written (disk full, ...); `error` holds the text.
    bool fileFailed = false;
};

// HTTPS only, certificate and host name verified, redirects followed (to HTTPS only). A transfer
// gives up when connecting takes 60 s or no byte arrives for 60 s, however long a large download
// takes as a whole. Calls from several threads are serialised; one handle is reused so that
// consecutive requests share a connection.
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

    // A GET whose body is kept in memory (at most maxBodyBytes); the whole request may take at
    // most stallSeconds.
    HttpResult get(const std::string& url, const std::vector<std::string>& headers,
                   const std::atomic<bool>* cancel = nullptr);
    // A GET whose body goes to `file` (created or truncated). `progress` is called at most every
    // progressInterval seconds, on the calling thread.
    HttpResult download(const std::string& url, const std::filesystem::path& file,
                        const Progress& progress, const std::atomic<bool>* cancel = nullptr);

  private:
    struct Transfer;
    HttpResult perform(const std::string& url, const std::vector<std::string>& headers,
                       Transfer& transfer, bool wholeRequestTimeout);

    HttpOptions options_;
    std::mutex mutex_;  // one transfer at a time on the handle
    void* handle_ = nullptr;
};

}  // namespace kalvora::update
