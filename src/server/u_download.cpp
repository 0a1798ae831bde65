/*
 * Wraps an opened file stream as a reply body and keeps the account of how much of it went out.
 * The constructor narrows the body to the requested part, then Read and Advance both move one sent
 * counter. Delivered and the destructor compare that counter with the body's size: the first fires
 * the callback, the second writes the log line and the statistics. Success is therefore settled
 * only when the reply releases the stream.
 */
#include "server/u_download.h"

#include <algorithm>
#include <utility>

#include "config/u_log.h"
#include "transfers/u_statistics.h"

namespace
{
    class ServedFile final : public TBodyStream
    {
    public:
        ServedFile(std::unique_ptr<tcustomfilestream> file, std::string servedLine, const bool head,
                   const RangeAnswer &part, std::function<void()> delivered)
            : m_file(std::move(file))
            , m_size(m_file->Size())
            , m_servedLine(std::move(servedLine))
            , m_head(head)
            , m_delivered(std::move(delivered))
        {
            if (part.kind != RangeAnswer::Kind::Part) return;
            // The range was chosen against this stream's size, which stays as it was at opening.
            const std::int64_t whole = m_size;
            const std::int64_t first = m_file->StartAt(part.first);
            // With a 1000-byte file, a part of 100 bytes from 900 gives size 100 and reaches the
            // end (900 + 100 >= 1000); 300 bytes from 200 stop at 500 and do not.
            m_size = std::clamp<std::int64_t>(part.Length(), 0, m_size - first);
            m_reachesEnd = first + m_size >= whole;
        }
        ServedFile(const ServedFile &) = delete;
        ServedFile &operator=(const ServedFile &) = delete;

        // An empty body passes the test below (0 < 0 is false), so an empty file is still logged.
        ~ServedFile() override
        {
            // A HEAD request sends no body: it is served once its headers are, and sends no bytes.
            if (!m_head && m_sent < m_size) return;
            if (!m_servedLine.empty()) LogQueueAdd(m_servedLine);
            if (!m_head) StatsAddBytesWritten(m_size);
        }

        std::int64_t Size() const override { return m_size; }
        std::size_t Read(char *buffer, const std::size_t count) override
        {
            // Caps the read at the body's end, so a part yields 0 there even when the file goes
            // on.
            const auto left = static_cast<std::size_t>(std::max<std::int64_t>(m_size - m_sent, 0));
            const std::size_t n = m_file->Read(buffer, std::min(count, left));
            m_sent += static_cast<std::int64_t>(n);
            return n;
        }
        void SetPause(std::function<void(std::chrono::milliseconds)> pause) override
        {
            m_file->SetPause(std::move(pause));
        }
        int SendfileDescriptor() const override { return m_file->SendfileDescriptor(); }
        int PacedSendfileDescriptor() const override { return m_file->PacedSendfileDescriptor(); }
        std::size_t PreferredPiece() const override { return m_file->PreferredPiece(); }
        // Counts bytes that did not pass through Read; the count is not capped here, so the caller
        // must stay within Size().
        void Advance(const std::size_t count) override
        {
            m_file->Advance(count);
            m_sent += static_cast<std::int64_t>(count);
        }
        void Delivered() override
        {
            // The exchange empties the member before the call, so a repeated Delivered does
            // nothing.
            if (m_delivered && !m_head && m_reachesEnd && m_sent >= m_size) std::exchange(m_delivered, {})();
        }

    private:
        // Declared before m_size, whose initializer reads the stream's size; the pointer must not
        // be null.
        std::unique_ptr<tcustomfilestream> m_file;
        std::int64_t m_size = 0;
        std::int64_t m_sent = 0;
        std::string m_servedLine; // empty: the file is not logged
        bool m_head = false;
        bool m_reachesEnd = true; // the file's last byte is part of the body
        std::function<void()> m_delivered;
    };
} // namespace

std::unique_ptr<TBodyStream> ServedDownload(std::unique_ptr<tcustomfilestream> file, std::string servedLine,
                                            const bool head, const RangeAnswer &part, std::function<void()> delivered)
{
    return std::make_unique<ServedFile>(std::move(file), std::move(servedLine), head, part, std::move(delivered));
}
