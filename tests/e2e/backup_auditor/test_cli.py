"""backup_auditor's command line: help, usage and argument errors with their exact texts and
exit statuses, and the completion scripts run in real shells."""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from auditor_e2e import AUDITOR, AuditorTestCase, suite_e2e  # noqa: E402

ROOT_HELP = """Manage and monitor offsite backups

Usage:
  qv-backup-auditor [command]

Available Commands:
  check       Check the status of offsite backups
  completion  Write a shell completion script for bash, zsh, fish or powershell
  help        Help about any command

Flags:
  -h, --help   help for qv-backup-auditor

Use "qv-backup-auditor [command] --help" for more information about a command.
"""

CHECK_USAGE = """Usage:
  qv-backup-auditor check <type> [flags]

Flags:
  -h, --help   help for check
"""

CHECK_HELP = "Check the status of offsite backups. Valid types: filesystem, mysql\n\n" + CHECK_USAGE


class CommandLineTest(AuditorTestCase):
    def test_help(self):
        for args in [[], ["-h"], ["--help"], ["help"]]:
            with self.subTest(args):
                r = self.run_auditor(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, ROOT_HELP, ""))
        for args in [["check", "-h"], ["check", "--help"], ["help", "check"]]:
            with self.subTest(args):
                r = self.run_auditor(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, CHECK_HELP, ""))
        self.assertFalse(os.path.exists(self.db_path))

    def test_argument_errors(self):
        cases = [
            (["check"], "accepts 1 arg(s), received 0", CHECK_USAGE),
            (["check", "mysql", "extra"], "accepts 1 arg(s), received 2", CHECK_USAGE),
            (["check", "Mysql"], 'invalid argument "Mysql" for "qv-backup-auditor check"', CHECK_USAGE),
            (["check", "Filesystem"], 'invalid argument "Filesystem" for "qv-backup-auditor check"', CHECK_USAGE),
            (["check", "--force", "mysql"], "unknown flag: --force", CHECK_USAGE),
            (["--verbose"], "unknown flag: --verbose", ROOT_HELP.split("\n\n", 1)[1]),
        ]
        fake = self.fake_tool_dir("duply", "touch \"$HOME/duply-ran\"\n")
        for args, message, usage in cases:
            with self.subTest(args):
                r = self.run_auditor(*args, path_prefix=fake)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, f"Error: {message}\n{usage}\nError: {message}\n")
        self.assertFalse(os.path.exists(self.path("home", "duply-ran")))
        self.assertFalse(os.path.exists(self.db_path))

    def test_unknown_command(self):
        cases = [
            ("filesystem", ""),
            ("chek", "\n\nDid you mean this?\n\tcheck\n"),
        ]
        for arg, suggestions in cases:
            with self.subTest(arg):
                r = self.run_auditor(arg)
                line = f'Error: unknown command "{arg}" for "qv-backup-auditor"{suggestions}\n'
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, line + "Run 'qv-backup-auditor --help' for usage.\n" + line)


def unittest_skip_unless(tool):
    import unittest
    if shutil.which(tool) or os.environ.get("CI"):
        return lambda f: f
    return unittest.skip(f"{tool} is not installed")


class CompletionTest(suite_e2e.TempDirTestCase):
    """The scripts call the program back under the name typed, here qv-backup-auditor."""

    def setUp(self):
        super().setUp()
        self.bin = self.path("bin")
        os.makedirs(self.bin)
        os.symlink(AUDITOR, os.path.join(self.bin, "qv-backup-auditor"))
        self.env = {"PATH": self.bin + ":" + os.environ["PATH"], "HOME": self.tmp}

    def shell(self, argv):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=60, cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_bash(self):
        def complete(line):
            words = line.split(" ")
            script = ("source <(qv-backup-auditor completion bash)\n"
                      "fn=$(complete -p qv-backup-auditor | awk '{print $3}')\n"
                      f"COMP_WORDS=({' '.join(repr(w) for w in words)}); COMP_CWORD={len(words) - 1}\n"
                      f"COMP_LINE={line!r}; COMP_POINT=${{#COMP_LINE}}\n"
                      '"$fn"; printf "%s\\n" "${COMPREPLY[@]}"\n')
            return [w for w in self.shell(["bash", "-c", script]).splitlines() if w]

        self.assertEqual(complete("qv-backup-auditor check "), ["filesystem", "mysql"])
        self.assertEqual(complete("qv-backup-auditor check m"), ["mysql"])
        self.assertEqual(complete("qv-backup-auditor check filesystem "), [])
        self.assertEqual(complete("qv-backup-auditor "), ["check", "completion", "help"])
        self.assertEqual(complete("qv-backup-auditor completion "), ["bash", "zsh", "fish", "powershell"])

    @unittest_skip_unless("zsh")
    def test_zsh(self):
        # The completion system's own functions are stubbed to print what the script hands them.
        script = ("compdef() { :; }; _describe() { print -l -- \"${(@P)2}\"; }; _files() { print FILES; }\n"
                  "source <(qv-backup-auditor completion zsh)\n"
                  "words=(qv-backup-auditor check ''); CURRENT=3; _qv_backup_auditor; print -r -- ---\n"
                  "words=(qv-backup-auditor ch); CURRENT=2; _qv_backup_auditor\n")
        self.assertEqual(self.shell(["zsh", "-fc", script]),
                         "filesystem\nmysql\n---\ncheck:Check the status of offsite backups\n")

    @unittest_skip_unless("fish")
    def test_fish(self):
        script = ("qv-backup-auditor completion fish | source\n"
                  "complete -C 'qv-backup-auditor check '; echo ---\n"
                  "complete -C 'qv-backup-auditor check mysql '; echo ---\n"
                  "complete -C 'qv-backup-auditor he'\n")
        self.assertEqual(self.shell(["fish", "--no-config", "-c", script]),
                         "filesystem\nmysql\n---\n---\nhelp\tHelp about any command\n")

    def test_powershell_script(self):
        # No PowerShell on Debian: the script's registration and call-back are checked as text.
        out = self.shell(["qv-backup-auditor", "completion", "powershell"])
        self.assertIn("Register-ArgumentCompleter -Native -CommandName @('qv-backup-auditor')", out)
        self.assertIn("& $program __complete @request $wordToComplete", out)



if __name__ == "__main__":
    suite_e2e.main()
