// Carrier of the tests' precompiled header; the tests' main is gtest_main's.
