def process(text: str) -> str:
    raise ValueError("refused: " + text)
