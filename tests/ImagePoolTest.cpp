#include <korvane-seq/ImageAcquisition.h>
#include <korvane-seq/ImagePool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef ImagePool<unsigned short> Pool;
typedef Pool::ImagePtr ImagePtr;
typedef std::vector<int> Labels;

// ---------------------------------------------------------------------------------------
// The pool's operations from a table. Buffers are named 1, 2, 3... in the order they first
// appear in the pool. The test holds the buffers that are lent, as an image step would,
// and lets go of each one it gives back, so that a dropped buffer is destroyed.

enum OpKind { GROW, TRIM, ACQUIRE, RELEASE, RELEASE_FOREIGN };

struct Op {
    OpKind kind;
    unsigned arg;  // target of GROW and TRIM, buffer name for RELEASE
};

struct PoolRow {
    int line;
    std::vector<Op> setup;  // not checked
    unsigned reservation;   // of a live client, made after the setup (0: no client)
    std::vector<Op> ops;    // checked
    Labels acquired;        // names of the buffers the ops' ACQUIREs returned
    Labels buffers;         // afterwards, in order
    Labels inUse;           // afterwards, in order
    Labels destroyed;       // every buffer destroyed by then
};

class PoolHarness {
public:
    explicit PoolHarness(Pool& pool) : pool(pool) {}

    void Apply(const Op& op, Labels* acquired) {
        switch (op.kind) {
            case GROW:
                pool.Grow(op.arg);
                break;
            case TRIM:
                pool.Trim(op.arg);
                break;
            case ACQUIRE: {
                const ImagePtr buffer = pool.Acquire();
                Name();
                const int name = NameOf(buffer.get());
                held[name] = buffer;
                if (acquired) {
                    acquired->push_back(name);
                }
                break;
            }
            case RELEASE: {
                const ImagePtr buffer = held[static_cast<int>(op.arg)];
                held.erase(static_cast<int>(op.arg));
                pool.Release(buffer);
                break;
            }
            case RELEASE_FOREIGN:
                pool.Release(ImagePtr(new Pool::Image(1, 1)));
                break;
        }
        Name();
    }

    Labels Buffers() { return NamesOf(pool.GetBuffers()); }
    Labels InUse() { return NamesOf(pool.GetInUse()); }
    Labels Destroyed() const {
        Labels names;
        for (std::size_t i = 0; i < known.size(); ++i) {
            if (known[i].expired()) {
                names.push_back(static_cast<int>(i) + 1);
            }
        }
        return names;
    }

    // Never two entries for one buffer in inUse; every entry is a buffer the test holds.
    void CheckLending() {
        Labels lent = InUse();
        std::sort(lent.begin(), lent.end());
        EXPECT_TRUE(std::adjacent_find(lent.begin(), lent.end()) == lent.end());
        for (int name : lent) {
            EXPECT_EQ(1u, held.count(name)) << "buffer " << name << " lent but not held";
        }
    }

private:
    // Names the buffers of the pool not seen before, in order of `buffers`.
    void Name() {
        for (const ImagePtr& buffer : pool.GetBuffers()) {
            if (NameOf(buffer.get()) == 0) {
                names[buffer.get()] = static_cast<int>(known.size()) + 1;
                known.push_back(buffer);
            }
        }
    }
    int NameOf(const Pool::Image* buffer) const {
        const std::map<const Pool::Image*, int>::const_iterator found = names.find(buffer);
        if (found == names.end() || known[static_cast<std::size_t>(found->second) - 1].expired()) {
            return 0;
        }
        return found->second;
    }
    Labels NamesOf(const Pool::ImageList& list) const {
        Labels result;
        for (const ImagePtr& buffer : list) {
            result.push_back(NameOf(buffer.get()));
        }
        return result;
    }

    Pool& pool;
    std::map<const Pool::Image*, int> names;
    std::vector<boost::weak_ptr<Pool::Image>> known;
    std::map<int, ImagePtr> held;
};

Op Grow(unsigned target) {
    return Op{GROW, target};
}
Op Trim(unsigned target) {
    return Op{TRIM, target};
}
Op Acquire() {
    return Op{ACQUIRE, 0};
}
Op Release(unsigned name) {
    return Op{RELEASE, name};
}
Op ReleaseForeign() {
    return Op{RELEASE_FOREIGN, 0};
}

// Three buffers made by Grow and then lent, in order.
const std::vector<Op> threeLent = {Grow(3), Acquire(), Acquire(), Acquire()};

TEST(ImagePoolTest, Operations) {
    const PoolRow rows[] = {
        // Lending order: the free buffers in order of creation, nothing allocated.
        {__LINE__,
         {Grow(3)},
         0,
         {Acquire(), Acquire(), Acquire()},
         {1, 2, 3},
         {1, 2, 3},
         {1, 2, 3},
         {}},
        // All lent: a new buffer is created, and the pool keeps it.
        {__LINE__, threeLent, 0, {Acquire()}, {4}, {1, 2, 3, 4}, {1, 2, 3, 4}, {}},
        {__LINE__, threeLent, 0, {Acquire(), Release(4)}, {4}, {1, 2, 3, 4}, {1, 2, 3}, {}},
        // Reuse: the buffer given back is the next one lent, and inUse keeps its order.
        {__LINE__, threeLent, 0, {Release(2)}, {}, {1, 2, 3}, {1, 3}, {}},
        {__LINE__, threeLent, 0, {Release(2), Acquire()}, {2}, {1, 2, 3}, {1, 2, 3}, {}},
        {__LINE__,
         threeLent,
         0,
         {Release(3), Release(1), Acquire(), Acquire()},
         {1, 3},
         {1, 2, 3},
         {1, 2, 3},
         {}},
        // Release of a buffer the pool never lent, or of a free one, changes nothing.
        {__LINE__, threeLent, 0, {ReleaseForeign()}, {}, {1, 2, 3}, {1, 2, 3}, {}},
        {__LINE__, {Grow(3), Acquire()}, 0, {Release(1), ReleaseForeign()}, {}, {1, 2, 3}, {}, {}},
        // Grow creates free buffers up to its target and never shrinks; lent ones count.
        {__LINE__, {Grow(3)}, 0, {Grow(5)}, {}, {1, 2, 3, 4, 5}, {}, {}},
        {__LINE__, {Grow(3)}, 0, {Grow(2), Grow(3), Grow(0)}, {}, {1, 2, 3}, {}, {}},
        {__LINE__, threeLent, 0, {Grow(3)}, {}, {1, 2, 3}, {1, 2, 3}, {}},
        // Trim drops free buffers from the end down to the target...
        {__LINE__, {Grow(5)}, 0, {Trim(4)}, {}, {1, 2, 3, 4}, {}, {5}},
        {__LINE__, {Grow(5)}, 0, {Trim(0)}, {}, {}, {}, {1, 2, 3, 4, 5}},
        // ...or to the largest live reservation, when that is larger.
        {__LINE__, {Grow(5)}, 2, {Trim(0)}, {}, {1, 2}, {}, {3, 4, 5}},
        {__LINE__, {Grow(5)}, 2, {Trim(3)}, {}, {1, 2, 3}, {}, {4, 5}},
        // Nothing at all when more buffers are lent than that.
        {__LINE__, threeLent, 2, {Trim(0)}, {}, {1, 2, 3}, {1, 2, 3}, {}},
        {__LINE__,
         {Grow(5), Acquire(), Acquire(), Acquire()},
         0,
         {Trim(2)},
         {},
         {1, 2, 3, 4, 5},
         {1, 2, 3},
         {}},
        // A lent buffer that Trim drops stays lent until given back, and then leaves the
        // pool: Trim(2) on five buffers of which only the fifth is lent.
        {__LINE__,
         {Grow(5), Acquire(), Acquire(), Acquire(), Acquire(), Acquire(), Release(1), Release(2),
          Release(3), Release(4)},
         0,
         {Trim(2)},
         {},
         {1, 2},
         {5},
         {3, 4}},
        {__LINE__,
         {Grow(5), Acquire(), Acquire(), Acquire(), Acquire(), Acquire(), Release(1), Release(2),
          Release(3), Release(4)},
         0,
         {Trim(2), Release(5)},
         {},
         {1, 2},
         {},
         {3, 4, 5}},
        // While a lent-dropped buffer is out, Acquire still lends the free buffer that
        // stands first in `buffers`, and never one that is lent.
        {__LINE__,
         {Grow(3), Acquire(), Acquire(), Acquire(), Release(1), Release(2), Trim(2)},
         0,
         {Acquire(), Acquire(), Acquire()},
         {1, 2, 4},
         {1, 2, 4},
         {3, 1, 2, 4},
         {}},
        {__LINE__,
         {Grow(3), Acquire(), Acquire(), Acquire(), Release(1), Release(2), Trim(2), Grow(4)},
         0,
         {Acquire(), Acquire(), Acquire(), Acquire(), Acquire()},
         {1, 2, 4, 5, 6},
         {1, 2, 4, 5, 6},
         {3, 1, 2, 4, 5, 6},
         {}},
        {__LINE__,
         {Grow(3), Acquire(), Acquire(), Acquire(), Release(1), Release(2), Trim(2), Grow(4),
          Acquire(), Acquire(), Acquire()},
         0,
         {Release(1), Release(3), Acquire(), Acquire(), Acquire()},
         {1, 5, 6},
         {1, 2, 4, 5, 6},
         {1, 2, 4, 5, 6},
         {3}},
    };
    for (const PoolRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        Pool pool(8, 8);
        PoolHarness harness(pool);
        for (const Op& op : row.setup) {
            harness.Apply(op, nullptr);
        }
        boost::shared_ptr<ImagePoolClient<unsigned short>> client;
        if (row.reservation != 0) {
            client = pool.CreateClient();
            client->Reserve(row.reservation);
        }
        Labels acquired;
        for (const Op& op : row.ops) {
            harness.Apply(op, &acquired);
            harness.CheckLending();
        }
        EXPECT_EQ(row.acquired, acquired);
        EXPECT_EQ(row.buffers, harness.Buffers());
        EXPECT_EQ(row.inUse, harness.InUse());
        EXPECT_EQ(row.destroyed, harness.Destroyed());
    }
}

// A target of 2^31 buffers or more is never grown to ahead: it creates nothing, whatever
// the pool holds, and a smaller target still grows as usual afterwards.
TEST(ImagePoolTest, GrowToATargetOf2To31OrMoreCreatesNothing) {
    const struct {
        int line;
        unsigned before;
        unsigned target;
    } rows[] = {
        {__LINE__, 0, 2147483648u}, {__LINE__, 0, 4294967295u}, {__LINE__, 3, 2147483648u},
        {__LINE__, 3, 2147483650u}, {__LINE__, 3, 2147483651u}, {__LINE__, 3, 4294967295u},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        Pool pool(8, 8);
        pool.Grow(row.before);
        pool.Grow(row.target);
        EXPECT_EQ(row.before, pool.GetBuffers().size());
        pool.Grow(row.before + 1);
        EXPECT_EQ(row.before + 1, pool.GetBuffers().size());
    }
}

// Random operations against a model of the pool: a list of buffers in order of creation,
// some lent, and the lent ones that Trim dropped. Acquire must lend the first free buffer
// of the list, or a new one when none is free; Trim must drop exactly what the model does.
TEST(ImagePoolTest, AcquireAgreesWithAModelUnderRandomOperations) {
    std::mt19937 random(20240611u);
    Pool pool(9, 9);
    PoolHarness harness(pool);
    std::vector<int> model;  // names in order of `buffers`
    std::map<int, bool> lent;
    int created = 0;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const unsigned choice = random() % 10;
        if (choice < 4) {
            Labels acquired;
            harness.Apply(Acquire(), &acquired);
            int expected = 0;
            for (int name : model) {
                if (!lent[name]) {
                    expected = name;
                    break;
                }
            }
            if (expected == 0) {
                expected = ++created;
                model.push_back(expected);
            }
            lent[expected] = true;
            ASSERT_EQ(Labels{expected}, acquired);
        } else if (choice < 8) {
            std::vector<int> out;
            for (const auto& entry : lent) {
                if (entry.second) {
                    out.push_back(entry.first);
                }
            }
            if (out.empty()) {
                continue;
            }
            const int name = out[random() % out.size()];
            harness.Apply(Release(static_cast<unsigned>(name)), nullptr);
            lent[name] = false;
        } else if (choice == 8) {
            const unsigned target = random() % 8;
            std::size_t lentCount = 0;
            for (const auto& entry : lent) {
                lentCount += entry.second ? 1 : 0;
            }
            harness.Apply(Trim(target), nullptr);
            if (lentCount <= target && model.size() > target) {
                for (std::size_t i = target; i < model.size(); ++i) {
                    if (!lent[model[i]]) {
                        lent.erase(model[i]);
                    }
                }
                model.resize(target);
            }
        } else {
            const unsigned target = random() % 10;
            harness.Apply(Grow(target), nullptr);
            while (model.size() < target) {
                model.push_back(++created);
            }
        }
        harness.CheckLending();
        ASSERT_EQ(model, harness.Buffers());
    }
}

// ---------------------------------------------------------------------------------------
// Clients: reservation, unregistering, disconnecting.

TEST(ImagePoolTest, ReserveGrowsAndUnreserveTrimsToTheLargestReservation) {
    Pool pool(10, 10);
    const auto first = pool.CreateClient();
    const auto second = pool.CreateClient();
    EXPECT_EQ(2u, pool.GetClientCount());
    EXPECT_EQ(&pool, first->GetPool());
    EXPECT_EQ(0u, first->GetReservation());

    first->Reserve(3);
    EXPECT_EQ(3u, pool.GetBuffers().size());
    second->Reserve(5);
    EXPECT_EQ(5u, pool.GetBuffers().size());
    first->Reserve(1);
    EXPECT_EQ(4u, first->GetReservation());
    EXPECT_EQ(5u, pool.GetBuffers().size());

    second->Unreserve(5);
    EXPECT_EQ(0u, second->GetReservation());
    EXPECT_EQ(4u, pool.GetBuffers().size());
    first->Unreserve(4);
    EXPECT_EQ(0u, pool.GetBuffers().size());
}

TEST(ImagePoolTest, DisconnectWithdrawsTheReservationAndUnregisters) {
    Pool pool(11, 11);
    const auto stays = pool.CreateClient();
    const auto leaves = pool.CreateClient();
    stays->Reserve(2);
    leaves->Reserve(4);
    leaves->Disconnect();
    EXPECT_EQ(0u, leaves->GetReservation());
    EXPECT_EQ(2u, pool.GetBuffers().size());
    EXPECT_EQ(1u, pool.GetClientCount());

    // With no reservation left, Disconnect only unregisters.
    stays->Unreserve(2);
    pool.Grow(3);
    stays->Disconnect();
    EXPECT_EQ(0u, pool.GetClientCount());
    EXPECT_EQ(3u, pool.GetBuffers().size());

    // Unregistering a client that has no entry changes nothing.
    pool.Unregister(leaves);
    EXPECT_EQ(0u, pool.GetClientCount());
}

TEST(ImagePoolTest, AClientDestroyedWithoutDisconnectNoLongerCounts) {
    Pool pool(12, 12);
    auto forgotten = pool.CreateClient();
    forgotten->Reserve(4);
    forgotten.reset();
    // Its entry stays, refers to nothing, and its reservation is ignored.
    EXPECT_EQ(1u, pool.GetClientCount());
    pool.Trim(1);
    EXPECT_EQ(1u, pool.GetBuffers().size());
    const auto other = pool.CreateClient();
    other->Disconnect();
    EXPECT_EQ(1u, pool.GetClientCount());
}

TEST(ImagePoolTest, GiveBackReleasesEveryImageAndLeavesTheListAlone) {
    Pool pool(13, 13);
    const auto client = pool.CreateClient();
    client->Reserve(3);
    Pool::ImageList images = {client->Acquire(), client->Acquire()};
    client->GiveBack(images);
    EXPECT_TRUE(pool.GetInUse().empty());
    EXPECT_EQ(2u, images.size());
    EXPECT_EQ(images[0], client->Acquire());
}

TEST(ImagePoolTest, AReusedBufferStillHoldsThePreviousFrame) {
    Pool pool(14, 14);
    ImagePtr buffer = pool.Acquire();
    for (std::uint32_t i = 0; i < buffer->pixelCount; ++i) {
        buffer->pixels[i] = static_cast<unsigned short>(i * 7);
    }
    pool.Release(buffer);
    const ImagePtr again = pool.Acquire();
    ASSERT_EQ(buffer, again);
    for (std::uint32_t i = 0; i < again->pixelCount; ++i) {
        ASSERT_EQ(static_cast<unsigned short>(i * 7), again->pixels[i]);
    }
}

TEST(ImagePoolTest, ClearDropsEverything) {
    Pool pool(15, 15);
    const auto client = pool.CreateClient();
    client->Reserve(3);
    const ImagePtr lent = client->Acquire();
    pool.Clear();
    EXPECT_EQ(0u, pool.GetClientCount());
    EXPECT_TRUE(pool.GetBuffers().empty());
    EXPECT_TRUE(pool.GetInUse().empty());
    EXPECT_EQ(1, lent.use_count());
}

// ---------------------------------------------------------------------------------------
// Buffers.

TEST(ImagePoolTest, BufferDescribesItsPixels) {
    const ImageAcquisition<unsigned short> image(6, 4);
    EXPECT_EQ(6u, image.width);
    EXPECT_EQ(4u, image.height);
    EXPECT_EQ(24u, image.pixelCount);
    EXPECT_EQ(2u, image.bytesPerPixel);
    ASSERT_TRUE(image.pixelRange);
    EXPECT_EQ(image.pixels.get(), image.pixelRange->data);
    EXPECT_EQ(24u, image.pixelRange->count);
    ASSERT_TRUE(image.metadata);
    EXPECT_TRUE(image.metadata->text.empty());
    EXPECT_TRUE(image.metadata->childNodes.empty());
    EXPECT_TRUE(image.metadata->values.empty());
    EXPECT_EQ(4u, ImageAcquisition<float>(1, 1).bytesPerPixel);
}

struct SizeRow {
    int line;
    unsigned width;
    unsigned height;
    unsigned bytesPerPixel;
    bool fits;
};

TEST(ImagePoolTest, ByteSizeMustFitIn32Bits) {
    const SizeRow rows[] = {
        {__LINE__, 65536, 32767, 2, true},   // 2^32 - 2^17 bytes
        {__LINE__, 65536, 32768, 2, false},  // 2^32 bytes
        {__LINE__, 65535, 65537, 1, true},   // 2^32 - 1 bytes
        {__LINE__, 65536, 65536, 1, false},
        {__LINE__, 70000, 70000, 2, false},  // the pixel count alone wraps
        {__LINE__, 4294967295u, 1, 1, true},
        {__LINE__, 4294967295u, 2, 1, false},
        {__LINE__, 32768, 32768, 4, false},
        {__LINE__, 0, 4294967295u, 4, true},
        {__LINE__, 1, 2147483647u, 2, true},  // 2^32 - 2 bytes
        {__LINE__, 1, 2147483648u, 2, false},
        // The 64-bit byte size passes 2^64 and wraps: to 2^32 - 2, and to 0.
        {__LINE__, 4294967295u, 2147483649u, 2, false},
        {__LINE__, 2147483649u, 4294967295u, 2, false},
        {__LINE__, 2147483648u, 2147483648u, 4, false},
        {__LINE__, 4294967295u, 4294967295u, 4, false},
    };
    for (const SizeRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        std::string error;
        try {
            switch (row.bytesPerPixel) {
                case 1:
                    ImageAcquisition<unsigned char>::CheckedPixelCount(row.width, row.height);
                    break;
                case 2:
                    ImageAcquisition<unsigned short>::CheckedPixelCount(row.width, row.height);
                    break;
                default:
                    ImageAcquisition<float>::CheckedPixelCount(row.width, row.height);
                    break;
            }
        } catch (const std::length_error& failure) {
            error = failure.what();
        }
        if (row.fits) {
            EXPECT_EQ("", error);
        } else {
            EXPECT_NE(std::string::npos,
                      error.find(std::to_string(row.width) + " x " + std::to_string(row.height)))
                << error;
        }
    }
    // The constructor checks before it allocates anything.
    EXPECT_THROW((ImageAcquisition<unsigned short>(70000, 70000)), std::length_error);
    EXPECT_THROW((ImageAcquisition<unsigned short>(65536, 32768)), std::length_error);
}

// ---------------------------------------------------------------------------------------
// The registry. It is shared by the whole process: each test uses sizes of its own.

bool Registered(const ImagePoolBase* pool) {
    const std::vector<ImagePoolBase*> pools = ImagePoolRegistry::Instance().GetPools();
    return std::find(pools.begin(), pools.end(), pool) != pools.end();
}

TEST(ImagePoolRegistryTest, OnePoolPerSizeAndPixelType) {
    ImagePoolRegistry& registry = ImagePoolRegistry::Instance();
    EXPECT_EQ(&registry, &ImagePoolRegistry::Instance());
    const std::size_t before = registry.GetPools().size();

    const auto first = registry.GetClient<unsigned short>(101, 103);
    const auto second = registry.GetClient<unsigned short>(101, 103);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->GetPool(), second->GetPool());
    EXPECT_EQ(2u, first->GetPool()->GetClientCount());
    EXPECT_EQ(before + 1, registry.GetPools().size());

    // Another width, height or pixel type is another pool.
    const auto transposed = registry.GetClient<unsigned short>(103, 101);
    const auto bytes = registry.GetClient<unsigned char>(101, 103);
    const auto floats = registry.GetClient<float>(101, 103);
    EXPECT_EQ(before + 4, registry.GetPools().size());
    EXPECT_NE(static_cast<ImagePoolBase*>(first->GetPool()), transposed->GetPool());
    EXPECT_EQ(typeid(unsigned short), first->GetPool()->GetPixelType());
    EXPECT_EQ(typeid(unsigned char), bytes->GetPool()->GetPixelType());
    EXPECT_EQ(typeid(float), floats->GetPool()->GetPixelType());
    EXPECT_EQ(101u, bytes->GetPool()->GetWidth());
    EXPECT_EQ(103u, bytes->GetPool()->GetHeight());

    // Pools of other pixel types lend buffers of their own type.
    bytes->Reserve(2);
    const auto byteBuffer = bytes->Acquire();
    EXPECT_EQ(1u, byteBuffer->bytesPerPixel);
    EXPECT_EQ(101u * 103u, byteBuffer->pixelCount);
    EXPECT_EQ(2u, bytes->GetPool()->GetBuffers().size());
    EXPECT_EQ(0u, first->GetPool()->GetBuffers().size());
    bytes->GiveBack({byteBuffer});
    bytes->Unreserve(2);
    bytes->Disconnect();
}

TEST(ImagePoolRegistryTest, PoolsOutliveTheirClients) {
    ImagePool<unsigned short>* pool = nullptr;
    {
        auto client = ImagePoolRegistry::Instance().GetClient<unsigned short>(107, 109);
        pool = client->GetPool();
        client->Reserve(2);
        client->Unreserve(2);
        client->Disconnect();
    }
    EXPECT_TRUE(Registered(pool));
    EXPECT_EQ(0u, pool->GetClientCount());
    // A later client of that size finds the same pool.
    EXPECT_EQ(pool, ImagePoolRegistry::Instance().GetClient<unsigned short>(107, 109)->GetPool());
}

// Hunts data races in the registry and in a shared pool: several threads build, run and
// tear down clients of the same sizes at once, as two detectors' trees built on two threads
// would. Every thread gives back and withdraws all it took, so the pools end empty.
TEST(ImagePoolRegistryTest, ClientsOnSeveralThreadsAtOnce) {
    const unsigned sizes[] = {111, 113};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &sizes] {
            for (int i = 0; i < 100; ++i) {
                const unsigned size = sizes[(t + i) % 2];
                auto client = ImagePoolRegistry::Instance().GetClient<unsigned short>(size, size);
                const unsigned length = 1 + static_cast<unsigned>(i % 4);
                client->Reserve(length);
                ImagePool<unsigned short>::ImageList images;
                for (unsigned k = 0; k < length + 1; ++k) {
                    images.push_back(client->Acquire());
                    images.back()->pixels[0] = static_cast<unsigned short>(k);
                }
                client->GiveBack(images);
                client->Unreserve(length);
                client->Disconnect();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (unsigned size : sizes) {
        auto client = ImagePoolRegistry::Instance().GetClient<unsigned short>(size, size);
        ImagePool<unsigned short>* pool = client->GetPool();
        client->Disconnect();
        EXPECT_EQ(0u, pool->GetClientCount()) << size;
        EXPECT_TRUE(pool->GetInUse().empty()) << size;
        // The last Trim of all (target 0, no reservation left) empties the pool, unless a
        // thread's buffers were still lent at another thread's last Trim.
        pool->Trim(0);
        EXPECT_TRUE(pool->GetBuffers().empty()) << size;
    }
    int matching = 0;
    for (ImagePoolBase* pool : ImagePoolRegistry::Instance().GetPools()) {
        matching += pool->GetWidth() == 111u || pool->GetWidth() == 113u ? 1 : 0;
    }
    EXPECT_EQ(2, matching);
}

}  // namespace
