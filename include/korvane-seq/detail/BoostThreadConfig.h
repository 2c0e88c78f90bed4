// SPDX-License-Identifier: MIT
// The Boost.Thread features the public headers use: boost::mutex::scoped_lock,
// boost::condition and boost::xtime. BOOST_THREAD_VERSION 2 and 3 provide them; versions
// 4 and 5 leave them out unless asked. Included by every public header before Boost.Thread,
// so that a host built with any version gets them; a host that included Boost.Thread
// first, without them, stops here with the macros to define.
#pragma once

#ifndef BOOST_THREAD_CONFIG_WEK01032003_HPP
#if !defined(BOOST_THREAD_PROVIDES_NESTED_LOCKS) && !defined(BOOST_THREAD_DONT_PROVIDE_NESTED_LOCKS)
#define BOOST_THREAD_PROVIDES_NESTED_LOCKS
#endif
#if !defined(BOOST_THREAD_PROVIDES_CONDITION) && !defined(BOOST_THREAD_DONT_PROVIDE_CONDITION)
#define BOOST_THREAD_PROVIDES_CONDITION
#endif
#if !defined(BOOST_THREAD_USES_DATETIME) && !defined(BOOST_THREAD_DONT_USE_DATETIME)
#define BOOST_THREAD_USES_DATETIME
#endif
#endif

#include <boost/thread/detail/config.hpp>

#if !defined(BOOST_THREAD_PROVIDES_NESTED_LOCKS) || !defined(BOOST_THREAD_PROVIDES_CONDITION) || \
    !defined(BOOST_THREAD_USES_DATETIME)
#error \
    "korvane-seq needs boost::mutex::scoped_lock, boost::condition and boost::xtime: define BOOST_THREAD_PROVIDES_NESTED_LOCKS, BOOST_THREAD_PROVIDES_CONDITION and BOOST_THREAD_USES_DATETIME before the first Boost.Thread include (or include korvane-seq first)"
#endif
