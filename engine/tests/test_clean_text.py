"""What the recogniser's raw line becomes."""

import unittest

from kelsa_engine.tesseract import clean_text


class CleanTextTest(unittest.TestCase):
    def test_recognised_lines_are_cleaned(self):
        cases = [
            ("line breaks and runs of spaces fold", "བཀྲ་ཤིས།\n  བདེ་ལེགས།", "བཀྲ་ཤིས། བདེ་ལེགས།"),
            ("worn shads read as bars and brackets", "བཀྲ་ཤིས| བདེ་ལེགས]]", "བཀྲ་ཤིས། བདེ་ལེགས།"),
            ("a vowel sign given twice is given once", "མ་ཎིི་པདྨེེ་ཧཱུུྃ།", "མ་ཎི་པདྨེ་ཧཱུྃ།"),
            ("different signs over one letter stay", "ཧཱུྃ་ཨཱཿ", "ཧཱུྃ་ཨཱཿ"),
            ("dirt read as marks goes", ". བཀྲ་ཤིས། - བདེ་ལེགས། :", "བཀྲ་ཤིས། བདེ་ལེགས།"),
            ("a Latin line keeps its punctuation", "Page 12 -- [notes]", "Page 12 -- [notes]"),
        ]
        for name, raw, clean in cases:
            with self.subTest(name):
                self.assertEqual(clean_text(raw), clean)


if __name__ == "__main__":
    unittest.main()
