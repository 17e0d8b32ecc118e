// Starting programs of the build from a test. In a cross build the kernel
// cannot run them itself, so they go through the same emulator as the tests
// (TARVIK_TEST_EMULATOR, empty in a native build).
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#ifndef TARVIK_TEST_EMULATOR
#define TARVIK_TEST_EMULATOR ""
#endif

// True when the tests themselves run under the emulator.
inline bool under_emulator()
{
    return TARVIK_TEST_EMULATOR[0] != '\0';
}

// The program's path as the first word of a shell command.
inline std::string target_shell_command(const std::string &program)
{
    return under_emulator() ? std::string(TARVIK_TEST_EMULATOR) + " " + program : program;
}

// A program's argument vector, built before fork() so that the child only
// calls exec().
struct target_command_line {
    std::vector<std::string> words;
    std::vector<char *> argv;

    target_command_line(const std::string &program, const std::vector<std::string> &args)
    {
        std::istringstream emulator(TARVIK_TEST_EMULATOR);
        for (std::string w; emulator >> w;)
            words.push_back(w);
        words.push_back(program);
        words.insert(words.end(), args.begin(), args.end());
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
    }
    target_command_line(const target_command_line &) = delete;
    target_command_line &operator=(const target_command_line &) = delete;

    // Replaces the process; returns only when the exec failed.
    void exec() { execvp(argv[0], argv.data()); }
};
