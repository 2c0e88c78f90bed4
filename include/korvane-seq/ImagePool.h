// SPDX-License-Identifier: MIT
// The process-wide pools of image buffers. One pool holds the buffers of one width, height
// and pixel type and lends them to the image steps of that size; each step talks to its
// pool through a client of its own that records its reservation (the buffers it needs).
// The registry creates a pool the first time its size is asked for and never destroys it,
// so a client's pool pointer stays valid until the process ends.
//
// Threads: every operation of the registry, of a pool and of a client takes the lock of
// the registry or of the pool for its whole duration and blocks only on that lock, so
// image steps of one size may be built, run and destroyed on several threads at once.
// Buffers are handed out as boost::shared_ptr, whose counts are atomic.
#pragma once

#include <korvane-seq/detail/BoostThreadConfig.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <typeinfo>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <korvane-seq/Export.h>
#include <korvane-seq/ImageAcquisition.h>

namespace korvane {

template <class Pixel>
class ImagePoolClient;

namespace detail {

/// The largest target up to which Grow creates buffers ahead of a run: 2^31 - 1. A
/// larger one (a reservation of 2^31 buffers or more, more than any machine holds)
/// creates none, so that such a step is built at once and its frames are allocated as a
/// run takes them.
const std::uint32_t largestGrowTarget = 0x7fffffff;

}  // namespace detail

/// The part of every pool that the registry sees.
class KORVANE_SEQ_API ImagePoolBase {
public:
    ImagePoolBase(unsigned width, unsigned height);
    virtual ~ImagePoolBase();

    ImagePoolBase(const ImagePoolBase&) = delete;
    ImagePoolBase& operator=(const ImagePoolBase&) = delete;

    /// Drops every client entry and every buffer. Any thread; takes the pool's lock.
    virtual void Clear() = 0;
    /// The type identity of the pool's pixel type. Any thread; never blocks.
    virtual const std::type_info& GetPixelType() const = 0;

    /// Any thread; never blocks.
    unsigned GetWidth() const;
    /// Any thread; never blocks.
    unsigned GetHeight() const;

private:
    const unsigned width;
    const unsigned height;
};

/// The buffers of one size and pixel type. `buffers` holds every buffer of the pool in
/// order of creation; `inUse` has one entry per lent buffer, in the order of `buffers`,
/// plus the entries of lent buffers that Trim dropped from `buffers` (lent-dropped), which
/// leave the pool for good when they are given back.
template <class Pixel>
class KORVANE_SEQ_API ImagePool : public ImagePoolBase {
public:
    typedef ImageAcquisition<Pixel> Image;
    typedef boost::shared_ptr<Image> ImagePtr;
    typedef std::vector<ImagePtr> ImageList;
    typedef ImagePoolClient<Pixel> Client;

    /// An empty pool. The registry makes the pools of the library; a pool made elsewhere is
    /// the maker's to destroy.
    ImagePool(unsigned poolWidth, unsigned poolHeight) : ImagePoolBase(poolWidth, poolHeight) {}
    /// Frees the pool's entries and its share of the buffers. Takes no lock, so it cannot
    /// fail: no other thread may use a pool that is being destroyed. Pools of the registry
    /// are never destroyed.
    ~ImagePool() override = default;

    /// A new client bound to this pool, registered in its client list. Any thread.
    boost::shared_ptr<Client> CreateClient() {
        boost::shared_ptr<Client> client(new Client(this));
        Lock lock(mutex);
        clients.push_back(client);
        return client;
    }

    /// Removes the client's entry from the client list; nothing when it has none. Entries
    /// whose client no longer exists stay. Any thread.
    void Unregister(boost::shared_ptr<Client> client) {
        Lock lock(mutex);
        UnregisterLocked(client.get());
    }

    /// Creates free buffers until the pool holds `target` (lent ones count); never
    /// shrinks. Nothing for a target above detail::largestGrowTarget.
    /// Any thread; blocks while it allocates.
    void Grow(unsigned target) {
        Lock lock(mutex);
        GrowLocked(target);
    }

    /// Drops buffers from the end of `buffers` down to the larger of `target` and the
    /// largest reservation of the live clients, or nothing at all when more buffers are
    /// lent than that. A lent buffer dropped this way stays lent until it is given back.
    /// Any thread.
    void Trim(unsigned target) {
        Lock lock(mutex);
        TrimLocked(target);
    }

    /// Lends the free buffer that stands first in `buffers`, or a new buffer when none is
    /// free; the new one stays in the pool once given back. Never lends a lent buffer.
    /// Any thread; allocates only when no buffer is free.
    ImagePtr Acquire() {
        Lock lock(mutex);
        if (SomeBufferIsFree()) {
            // Lock-step walk: the entries of inUse for buffers of `buffers` are in the same
            // order, so the first buffer that differs from the inUse cursor is free.
            typename ImageList::iterator lent = inUse.begin();
            for (const ImagePtr& buffer : buffers) {
                while (lent != inUse.end() && IsLentDropped(lent->get())) {
                    ++lent;
                }
                if (lent == inUse.end() || lent->get() != buffer.get()) {
                    inUse.insert(lent, buffer);
                    return buffer;
                }
                ++lent;
            }
        }
        ImagePtr created(new Image(GetWidth(), GetHeight()));
        buffers.push_back(created);
        inUse.push_back(created);
        return created;
    }

    /// Takes a lent buffer back: it becomes free, or leaves the pool when it was
    /// lent-dropped. Nothing for a buffer that is not lent. Any thread.
    void Release(ImagePtr buffer) {
        Lock lock(mutex);
        ReleaseLocked(buffer.get());
    }

    /// Drops every entry of the client list, of inUse and of buffers. Any thread.
    void Clear() override { ClearAll(); }

    /// typeid(Pixel). Any thread; never blocks.
    const std::type_info& GetPixelType() const override { return typeid(Pixel); }

    /// A snapshot of `buffers`, in order of creation. Any thread.
    ImageList GetBuffers() const {
        Lock lock(mutex);
        return buffers;
    }
    /// A snapshot of `inUse`. Any thread.
    ImageList GetInUse() const {
        Lock lock(mutex);
        return inUse;
    }
    /// The number of entries of the client list, live or not. Any thread.
    std::size_t GetClientCount() const {
        Lock lock(mutex);
        return clients.size();
    }

private:
    friend class ImagePoolClient<Pixel>;
    typedef boost::mutex::scoped_lock Lock;

    void GrowLocked(unsigned target) {
        if (target > detail::largestGrowTarget || target <= buffers.size()) {
            return;
        }
        const std::size_t missing = target - buffers.size();
        for (std::size_t i = 0; i < missing; ++i) {
            ImagePtr created(new Image(GetWidth(), GetHeight()));
            buffers.push_back(created);
        }
    }

    void TrimLocked(unsigned target) {
        unsigned keep = target;
        for (const boost::weak_ptr<Client>& entry : clients) {
            const boost::shared_ptr<Client> client = entry.lock();
            if (client && client->reservation > keep) {
                keep = client->reservation;
            }
        }
        if (inUse.size() > keep) {
            return;
        }
        if (buffers.size() <= keep) {
            return;
        }
        const std::size_t surplus = buffers.size() - keep;
        // Trim runs in the image steps' destructors, which must not fail: when there is no
        // memory to note the lent buffers that would be dropped, nothing is dropped.
        try {
            lentDropped.reserve(lentDropped.size() + surplus);
        } catch (const std::bad_alloc&) {
            return;
        }
        for (std::size_t i = 0; i < surplus; ++i) {
            Image* dropped = buffers.back().get();
            if (IsLent(dropped)) {
                lentDropped.push_back(dropped);
            }
            buffers.pop_back();
        }
    }

    void ReleaseLocked(const Image* buffer) {
        for (typename ImageList::iterator entry = inUse.begin(); entry != inUse.end(); ++entry) {
            if (entry->get() == buffer) {
                const typename std::vector<Image*>::iterator dropped =
                    std::find(lentDropped.begin(), lentDropped.end(), buffer);
                if (dropped != lentDropped.end()) {
                    lentDropped.erase(dropped);
                }
                inUse.erase(entry);
                return;
            }
        }
    }

    void UnregisterLocked(const Client* client) {
        for (typename std::vector<boost::weak_ptr<Client> >::iterator entry = clients.begin();
             entry != clients.end(); ++entry) {
            const boost::shared_ptr<Client> live = entry->lock();
            if (live && live.get() == client) {
                clients.erase(entry);
                return;
            }
        }
    }

    void ClearAll() {
        Lock lock(mutex);
        clients.clear();
        inUse.clear();
        lentDropped.clear();
        buffers.clear();
    }

    bool IsLent(const Image* buffer) const {
        for (const ImagePtr& entry : inUse) {
            if (entry.get() == buffer) {
                return true;
            }
        }
        return false;
    }

    // inUse holds one entry per lent buffer of `buffers` and one per lent-dropped buffer,
    // so `buffers` has a free buffer exactly when it has more entries than inUse has for
    // it.
    bool SomeBufferIsFree() const { return buffers.size() + lentDropped.size() > inUse.size(); }

    bool IsLentDropped(const Image* buffer) const {
        return !lentDropped.empty() &&
               std::find(lentDropped.begin(), lentDropped.end(), buffer) != lentDropped.end();
    }

    // The client's share of the pool's work, under the pool's lock.
    void AddReservation(Client& client, unsigned count) {
        Lock lock(mutex);
        client.reservation += count;
        GrowLocked(client.reservation);
    }
    void RemoveReservation(Client& client, unsigned count) {
        Lock lock(mutex);
        client.reservation -= count;
        TrimLocked(client.reservation);
    }
    void Disconnect(Client& client) {
        const boost::shared_ptr<Client> self = client.shared_from_this();
        Lock lock(mutex);
        if (client.reservation != 0) {
            client.reservation = 0;
            TrimLocked(0);
        }
        UnregisterLocked(self.get());
    }
    unsigned ReservationOf(const Client& client) const {
        Lock lock(mutex);
        return client.reservation;
    }

    mutable boost::mutex mutex;
    std::vector<boost::weak_ptr<Client> > clients;  // guarded by mutex
    ImageList buffers;                              // guarded by mutex
    ImageList inUse;                                // guarded by mutex
    std::vector<Image*> lentDropped;                // guarded by mutex; buffers lent-dropped
};

/// One image step's link to its pool: the step's reservation and its way to borrow and
/// give back buffers. Made only by ImagePool::CreateClient and held by its owner through
/// boost::shared_ptr; the pool refers to it weakly.
template <class Pixel>
class KORVANE_SEQ_API ImagePoolClient
    : public boost::enable_shared_from_this<ImagePoolClient<Pixel> > {
public:
    typedef typename ImagePool<Pixel>::ImagePtr ImagePtr;
    typedef typename ImagePool<Pixel>::ImageList ImageList;

    /// Neither gives buffers back nor unregisters.
    virtual ~ImagePoolClient() = default;

    ImagePoolClient(const ImagePoolClient&) = delete;
    ImagePoolClient& operator=(const ImagePoolClient&) = delete;

    /// Adds `count` to the reservation, then grows the pool to it. Any thread.
    void Reserve(unsigned count) { pool->AddReservation(*this, count); }
    /// Takes `count` from the reservation, then trims the pool to it. Any thread.
    void Unreserve(unsigned count) { pool->RemoveReservation(*this, count); }
    /// Borrows one buffer from the pool. Any thread.
    ImagePtr Acquire() { return pool->Acquire(); }
    /// Gives every buffer of `images` back to the pool, first to last; the list itself is
    /// left as it is. Any thread.
    void GiveBack(const ImageList& images) {
        for (const ImagePtr& image : images) {
            pool->Release(image);
        }
    }
    /// Sets a remaining reservation to 0 and trims the pool to 0, then unregisters from the
    /// pool. Any thread.
    void Disconnect() { pool->Disconnect(*this); }

    /// The pool; valid until the process ends. Any thread; never blocks.
    ImagePool<Pixel>* GetPool() const { return pool; }
    /// The reservation. Any thread; takes the pool's lock.
    unsigned GetReservation() const { return pool->ReservationOf(*this); }

private:
    friend class ImagePool<Pixel>;

    explicit ImagePoolClient(ImagePool<Pixel>* clientPool) : reservation(0), pool(clientPool) {}

    unsigned reservation;    // guarded by pool->mutex
    ImagePool<Pixel>* pool;  // not owned
};

/// The one registry of pools of the process, at most one pool per width, height and pixel
/// type, in order of creation.
class KORVANE_SEQ_API ImagePoolRegistry {
public:
    /// The registry, made at the first call. Any thread.
    static ImagePoolRegistry& Instance();

    /// A new client of the pool for (width, height, Pixel), creating and registering that
    /// pool first when there is none. Any thread; takes the registry's lock, then the
    /// pool's.
    template <class Pixel>
    boost::shared_ptr<ImagePoolClient<Pixel> > GetClient(unsigned width, unsigned height) {
        ImagePoolBase* pool = FindOrCreatePool(width, height, typeid(Pixel), &CreatePool<Pixel>);
        return static_cast<ImagePool<Pixel>*>(pool)->CreateClient();
    }

    /// A snapshot of the pool list. Any thread.
    std::vector<ImagePoolBase*> GetPools() const;

    ImagePoolRegistry(const ImagePoolRegistry&) = delete;
    ImagePoolRegistry& operator=(const ImagePoolRegistry&) = delete;

private:
    typedef ImagePoolBase* (*PoolFactory)(unsigned width, unsigned height);

    ImagePoolRegistry();
    /// Frees the pool list only: the pools stay until the process ends.
    ~ImagePoolRegistry();

    template <class Pixel>
    static ImagePoolBase* CreatePool(unsigned width, unsigned height) {
        return new ImagePool<Pixel>(width, height);
    }

    ImagePoolBase* FindOrCreatePool(unsigned width, unsigned height, const std::type_info& pixel,
                                    PoolFactory create);

    mutable boost::mutex mutex;
    std::vector<ImagePoolBase*> pools;  // guarded by mutex
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::ImagePool;
using korvane::ImagePoolBase;
using korvane::ImagePoolClient;
using korvane::ImagePoolRegistry;
#endif
