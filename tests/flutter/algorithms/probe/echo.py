"""Returns its input unchanged: texts of every kind make the round trip."""


def process(text: str) -> str:
    return text
