#pragma once
// One account of the memory that an extraction's big buffers take: the decoders' dictionaries,
// windows and models, the parallel inflater's pieces, the big-file writer's buffers. Each is
// reserved before it is allocated, so that however many workers run, their sum stays within the
// budget: a reservation that does not fit waits until others end. Waiters are served in the order
// they came, so that a big one is not starved by a stream of small ones; one larger than the
// whole budget waits until nothing else is reserved and then runs alone. A need above the most
// one reservation may take (what the machine can give) is refused at once.
//
// What keeps this free of deadlocks: a thread that holds a reservation never waits for another.
// It may only ask for more without waiting (TryReserve, Reservation::TryGrow) and make do with
// less when that fails; so every holder ends, and every waiter is served.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace zip {

class MemoryBudget {
public:
    // capacity: what all reservations together may hold; maxSingle: the most one may take
    // (running alone when above capacity).
    MemoryBudget(std::uint64_t capacity, std::uint64_t maxSingle);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // The budget of the process, shared by every job: kProcessCapacity, and no more for one
    // reservation than kProcessMaxSingle or what SystemAllows says.
    static MemoryBudget& ForProcess();
    // 192 MiB of the process's 300 MB goal; the rest is for what is not reserved: the program
    // itself, each worker's fixed buffers (about 2.5 MB a worker) and the archive's plan.
    static constexpr std::uint64_t kProcessCapacity = 192u << 20;
    // Above every preset of the tools (zstd accepts windows up to 128 MiB by default, xz -9
    // needs 65 MiB, 7-Zip's largest presets 64 MiB dictionaries and 256 MB PPMd models) with
    // room for archives made with bigger dictionaries on purpose.
    static constexpr std::uint64_t kProcessMaxSingle = 1u << 30;
    // Half of the physical memory and of the address space the process may use.
    static std::uint64_t SystemAllows();

    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation() { Release(); }

        std::uint64_t Bytes() const { return bytes_; }
        // Adds more to this reservation if it fits now and nobody waits; never waits.
        bool TryGrow(std::uint64_t more);
        void Release();

    private:
        friend class MemoryBudget;
        Reservation(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        MemoryBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // Waits until bytes fit. checkCancel is called while waiting (at every wake and at least
    // every few tenths of a second) and throws to give up. Throws EntryFailure
    // (NeedsTooMuchMemory: value bytes, limit MaxSingle) when bytes exceed MaxSingle.
    // The caller must hold no reservation.
    Reservation Reserve(std::uint64_t bytes, const std::function<void()>& checkCancel = {});
    // The reservation if bytes fit now and nobody waits; never waits.
    std::optional<Reservation> TryReserve(std::uint64_t bytes);

    // Wakes the waiters so that they look at their cancel requests again.
    void WakeWaiters();

    std::uint64_t Capacity() const { return capacity_; }
    std::uint64_t MaxSingle() const { return maxSingle_; }
    std::uint64_t Reserved() const;
    // Called (on the waiting thread, without the budget's lock) once when a Reserve begins to
    // wait, with the bytes it waits for: lets a test know that a thread is waiting.
    void SetWaitObserver(std::function<void(std::uint64_t)> observer);

private:
    bool Fits(std::uint64_t bytes) const; // under mutex_
    void Give(std::uint64_t bytes);

    const std::uint64_t capacity_, maxSingle_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t reserved_ = 0;
    std::deque<std::uint64_t> waiting_; // tickets, first come first served
    std::uint64_t nextTicket_ = 0;
    std::function<void(std::uint64_t)> observer_;
};

} // namespace zip
