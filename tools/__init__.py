"""Tools beside the app: the simulated market (tools.market_sim)."""
